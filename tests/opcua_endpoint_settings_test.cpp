// The endpoint's settings from the registry store: the defaults by address and
// what each value turns into.
#include <gtest/gtest.h>

#include "opcua/endpoint_settings.h"
#include "platform/registry.h"
#include "platform/text.h"
#include "tests/support/registry_file.h"

namespace {

using namespace opcua;

// Checks what LoadEndpointSettings makes of the text values stored under kEndpointSettingsKey:
// listening addresses, security settings and monitored-item limits. Each case puts a
// ScopedRegistryFile in place first, then writes its values with Set, and loads last, so the load
// meets just the values that case wrote. Tests that expect success throughout go through Load;
// those that mix in refusals call LoadEndpointSettings themselves to look at both the result and
// the message.
void Set(const WCHAR* name, const std::u16string& value) {
    ScopedHKey key;
    // A fatal assertion returns from Set alone: the test is marked failed, but its caller still
    // goes on to load.
    ASSERT_EQ(RegCreateKeyExW(HKEY_CLASSES_ROOT, kEndpointSettingsKey, 0, nullptr, 0, KEY_ALL_ACCESS, nullptr,
                              key.put(), nullptr),
              ERROR_SUCCESS);
    // The size is in bytes and counts the terminating null that REG_SZ data carries: "3072" goes
    // in as (4 + 1) * 2 = 10 bytes.
    ASSERT_EQ(RegSetValueExW(key.get(), name, 0, REG_SZ, reinterpret_cast<const BYTE*>(value.c_str()),
                             static_cast<DWORD>((value.size() + 1) * sizeof(WCHAR))),
              ERROR_SUCCESS);
}

// A failed load is reported with EXPECT, since ASSERT cannot be used in a function that returns a
// value. The settings come back either way, so callers check an optional part before they use it.
EndpointSettings Load() {
    EndpointSettings settings;
    std::string error;
    EXPECT_TRUE(LoadEndpointSettings(settings, error)) << error;
    return settings;
}

// Puts a space after each address, the last one included, so expected texts end in a space. One
// string comparison then covers hosts, ports, number and order.
std::string Listed(const std::vector<EndpointAddress>& addresses) {
    std::string text;
    for (const EndpointAddress& a : addresses) text += a.host + "/" + std::to_string(a.port) + " ";
    return text;
}

TEST(EndpointSettings, EndpointListsOneOrMoreAddressesAndRefusesBadEntriesNamingThem) {
    struct Case {
        const char16_t* value;
        const char* listed;  // host/port of each address; null: refused
        const char* error;   // what the refusal names
    } cases[] = {
        {u"opc.tcp://127.0.0.1:4841", "127.0.0.1/4841 ", nullptr},
        {u"opc.tcp://10.20.0.5:4840,opc.tcp://127.0.0.1:4840", "10.20.0.5/4840 127.0.0.1/4840 ", nullptr},
        {u"  opc.tcp://[::1]:4842 ,\topc.tcp://127.0.0.2:4842  ", "::1/4842 127.0.0.2/4842 ", nullptr},
        {u"opc.tcp://127.0.0.1:4840,opc.tcp://127.0.0.1:4840/", nullptr,
         "\"opc.tcp://127.0.0.1:4840/\" is listed twice"},
        {u"opc.tcp://127.0.0.1:4840,,opc.tcp://127.0.0.2:4840", nullptr, "entry 2 of 3 is empty"},
        {u"opc.tcp://127.0.0.1:4840,", nullptr, "entry 2 of 2 is empty"},
        {u"", nullptr, "entry 1 of 1 is empty"},
        {u"opc.tcp://127.0.0.1:4840,http://127.0.0.2:4840", nullptr,
         "\"http://127.0.0.2:4840\" is no opc.tcp://host:port address"},
        {u"opc.tcp://plant-host:4840", nullptr, "\"opc.tcp://plant-host:4840\" is no opc.tcp://host:port"},
    };
    for (const Case& c : cases) {
        // Lives for one pass of the loop, so a case does not start with the value of the case
        // before.
        orvet::test::ScopedRegistryFile registry("endpoint-settings");
        Set(u"Endpoint", c.value);
        EndpointSettings settings;
        std::string error;
        const bool loaded = LoadEndpointSettings(settings, error);
        const std::string value = Utf16ToUtf8(c.value);
        if (c.listed) {
            EXPECT_TRUE(loaded) << value << ": " << error;
            EXPECT_EQ(Listed(settings.addresses), c.listed) << value;
        } else {
            EXPECT_FALSE(loaded) << value;
            EXPECT_EQ(error.rfind("Endpoint: \"" + value + "\": ", 0), 0u) << error;
            EXPECT_NE(error.find(c.error), std::string::npos) << error;
            EXPECT_EQ(error.find('\n'), std::string::npos) << error;
        }
    }
}

TEST(EndpointSettings, LoopbackAloneKeepsNoneAndAnonymousAnyOtherAddressSecuresThemAll) {
    struct Case {
        const char16_t* endpoint;  // null: unset
        // One address outside loopback is enough, wherever it stands in the list.
        bool secured;
    } cases[] = {
        {nullptr, false},
        {u"opc.tcp://127.0.0.1:4841,opc.tcp://127.0.0.2:4841,opc.tcp://[::1]:4841", false},
        {u"opc.tcp://10.1.2.3:4841", true},
        {u"opc.tcp://127.0.0.1:4841,opc.tcp://0.0.0.0:4841", true},
        {u"opc.tcp://10.1.2.3:4841,opc.tcp://127.0.0.1:4841", true},
    };
    for (const Case& c : cases) {
        orvet::test::ScopedRegistryFile registry("endpoint-settings");
        // Null writes nothing at all, which is how the defaults for an unset value are reached.
        if (c.endpoint) Set(u"Endpoint", c.endpoint);
        const std::string what = c.endpoint ? Utf16ToUtf8(c.endpoint) : "unset";
        EndpointSettings settings = Load();
        // Fatal on a mismatch, because the checks below dereference the optional.
        ASSERT_EQ(settings.security.has_value(), c.secured) << what;
        if (!c.secured) continue;
        EXPECT_EQ(settings.security->offers.size(), 6u) << what;
        // An offer without security among the defaults would let a client on the plant network
        // connect unprotected.
        for (const auto& offer : settings.security->offers) EXPECT_TRUE(offer.policy->secured) << what;
        EXPECT_FALSE(settings.security->anonymous) << what;
        EXPECT_TRUE(settings.security->userName && settings.security->x509) << what;
        EXPECT_EQ(settings.security->pam.service, "orvet-opcserver") << what;
    }
    // The registries of the loop are gone by now, so this load sees no Endpoint value and gives
    // loopback on port 4840.
    orvet::test::ScopedRegistryFile registry("endpoint-settings");
    EXPECT_EQ(Listed(Load().addresses), "127.0.0.1/4840 ");
}

TEST(EndpointSettings, ExplicitValuesAreTakenAsWritten) {
    orvet::test::ScopedRegistryFile registry("endpoint-settings");
    Set(u"Endpoint", u"opc.tcp://0.0.0.0:4840");
    // The blank after the comma must not become part of the name, and the offers keep the written
    // order, which the indexes below rely on.
    Set(u"SecurityPolicies", u"Aes256_Sha256_RsaPss:SignAndEncrypt, None");
    Set(u"UserTokens", u"UserName");
    Set(u"PkiFolder", u"/var/lib/orvet/pki");
    Set(u"PamService", u"plant-opc");
    Set(u"MinimumKeyLength", u"3072");
    EndpointSettings settings = Load();
    ASSERT_TRUE(settings.security);
    ASSERT_EQ(settings.security->offers.size(), 2u);
    EXPECT_EQ(settings.security->offers[0].mode, MessageSecurityMode::SignAndEncrypt);
    // None is accepted beside a secured policy when it is written out, although the defaults leave
    // it out.
    EXPECT_FALSE(settings.security->offers[1].policy->secured);
    EXPECT_TRUE(settings.security->userName);
    // Naming UserName alone turns the other two kinds off; the list replaces the defaults instead
    // of adding to them.
    EXPECT_FALSE(settings.security->anonymous || settings.security->x509);
    EXPECT_EQ(settings.security->pkiFolder, "/var/lib/orvet/pki");
    EXPECT_EQ(settings.security->pam.service, "plant-opc");
    EXPECT_EQ(settings.security->minKeyBits, 3072u);
}

// Unset, the defaults; a smaller server caps the default subscription; a
// value that is no count in range, or a subscription larger than the server,
// is refused with one line naming the value.
TEST(EndpointSettings, MonitoredItemLimitsAreCountsAndASubscriptionNeverExceedsTheServer) {
    struct Case {
        const char16_t* serverWide;  // null: unset
        const char16_t* perSubscription;
        // Only the default is cut to fit: 20000 for the server with no subscription value gives
        // 20000 for both, while a written 1001 against a server limit of 1000 is refused.
        std::uint32_t wantServerWide, wantPerSubscription;  // 0: refused
        const char* error;
    } cases[] = {
        {nullptr, nullptr, kMaxMonitoredItems, kMaxMonitoredItemsPerSubscription, nullptr},
        {u"500000", u"250000", 500'000, 250'000, nullptr},
        {u"20000", nullptr, 20'000, 20'000, nullptr},
        {nullptr, u"150000", kMaxMonitoredItems, 150'000, nullptr},
        {u"1", u"1", 1, 1, nullptr},
        {u"0", nullptr, 0, 0, "MaxMonitoredItems: \"0\" is not 1 to 10000000"},
        {u"200k", nullptr, 0, 0, "MaxMonitoredItems: \"200k\" is not 1 to 10000000"},
        {u"-5", nullptr, 0, 0, "MaxMonitoredItems: \"-5\" is not 1 to 10000000"},
        {u"10000001", nullptr, 0, 0, "MaxMonitoredItems: \"10000001\" is not 1 to 10000000"},
        {u"99999999999999999999", nullptr, 0, 0, "is not 1 to 10000000"},
        {nullptr, u"", 0, 0, "MaxMonitoredItemsPerSubscription: \"\" is not 1 to 10000000"},
        {nullptr, u"300000", 0, 0,
         "MaxMonitoredItemsPerSubscription: \"300000\" is more than MaxMonitoredItems (200000)"},
        {u"1000", u"1001", 0, 0, "\"1001\" is more than MaxMonitoredItems (1000)"},
    };
    for (const Case& c : cases) {
        orvet::test::ScopedRegistryFile registry("endpoint-settings");
        if (c.serverWide) Set(u"MaxMonitoredItems", c.serverWide);
        // An empty text differs from null here: it is written to the registry and then refused as
        // no count, where null leaves the default in force.
        if (c.perSubscription) Set(u"MaxMonitoredItemsPerSubscription", c.perSubscription);
        const std::string what = (c.serverWide ? Utf16ToUtf8(c.serverWide) : "unset") + " / " +
                                 (c.perSubscription ? Utf16ToUtf8(c.perSubscription) : "unset");
        EndpointSettings settings;
        std::string error;
        const bool loaded = LoadEndpointSettings(settings, error);
        // 0 can stand for a refusal because the accepted range starts at 1.
        if (c.wantServerWide != 0) {
            ASSERT_TRUE(loaded) << what << ": " << error;
            EXPECT_EQ(settings.monitoredItems.serverWide, c.wantServerWide) << what;
            EXPECT_EQ(settings.monitoredItems.perSubscription, c.wantPerSubscription) << what;
            // The address is the loopback default in these cases, so setting limits must not bring
            // security settings into being.
            EXPECT_FALSE(settings.security) << what << ": no security setting was made";
        } else {
            EXPECT_FALSE(loaded) << what;
            EXPECT_NE(error.find(c.error), std::string::npos) << what << ": " << error;
            EXPECT_EQ(error.find('\n'), std::string::npos) << error;
        }
    }
}

}  // namespace
