// The endpoint's settings from the registry store: the defaults by address and
// what each value turns into.
#include <gtest/gtest.h>

#include "opcua/endpoint_settings.h"
#include "platform/registry.h"
#include "tests/support/registry_file.h"

namespace {

using namespace opcua;

void Set(const WCHAR* name, const std::u16string& value) {
    ScopedHKey key;
    ASSERT_EQ(RegCreateKeyExW(HKEY_CLASSES_ROOT, kEndpointSettingsKey, 0, nullptr, 0, KEY_ALL_ACCESS, nullptr,
                              key.put(), nullptr),
              ERROR_SUCCESS);
    ASSERT_EQ(RegSetValueExW(key.get(), name, 0, REG_SZ, reinterpret_cast<const BYTE*>(value.c_str()),
                             static_cast<DWORD>((value.size() + 1) * sizeof(WCHAR))),
              ERROR_SUCCESS);
}

EndpointSettings Load() {
    EndpointSettings settings;
    std::string error;
    EXPECT_TRUE(LoadEndpointSettings(settings, error)) << error;
    return settings;
}

TEST(EndpointSettings, LoopbackAloneKeepsNoneAndAnonymousAnyOtherAddressIsSecuredWithoutThem) {
    orvet::test::ScopedRegistryFile registry("endpoint-settings");
    EndpointSettings loopback = Load();
    EXPECT_EQ(loopback.address.host, "127.0.0.1");
    EXPECT_FALSE(loopback.security);

    Set(u"Endpoint", u"opc.tcp://10.1.2.3:4841");
    EndpointSettings plant = Load();
    ASSERT_TRUE(plant.security);
    EXPECT_EQ(plant.address.port, 4841);
    EXPECT_EQ(plant.security->offers.size(), 6u);
    for (const auto& offer : plant.security->offers) EXPECT_TRUE(offer.policy->secured);
    EXPECT_FALSE(plant.security->anonymous);
    EXPECT_TRUE(plant.security->userName && plant.security->x509);
    EXPECT_EQ(plant.security->pam.service, "orvet-opcserver");
}

TEST(EndpointSettings, ExplicitValuesAreTakenAsWritten) {
    orvet::test::ScopedRegistryFile registry("endpoint-settings");
    Set(u"Endpoint", u"opc.tcp://0.0.0.0:4840");
    Set(u"SecurityPolicies", u"Aes256_Sha256_RsaPss:SignAndEncrypt, None");
    Set(u"UserTokens", u"UserName");
    Set(u"PkiFolder", u"/var/lib/orvet/pki");
    Set(u"PamService", u"plant-opc");
    Set(u"MinimumKeyLength", u"3072");
    EndpointSettings settings = Load();
    ASSERT_TRUE(settings.security);
    ASSERT_EQ(settings.security->offers.size(), 2u);
    EXPECT_EQ(settings.security->offers[0].mode, MessageSecurityMode::SignAndEncrypt);
    EXPECT_FALSE(settings.security->offers[1].policy->secured);
    EXPECT_TRUE(settings.security->userName);
    EXPECT_FALSE(settings.security->anonymous || settings.security->x509);
    EXPECT_EQ(settings.security->pkiFolder, "/var/lib/orvet/pki");
    EXPECT_EQ(settings.security->pam.service, "plant-opc");
    EXPECT_EQ(settings.security->minKeyBits, 3072u);
}

}  // namespace
