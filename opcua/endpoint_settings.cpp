/*
 * Turns the endpoint's registry values into addresses, monitored item limits and, where needed,
 * security options. LoadEndpointSettings drives it: each value is read as text, then parsed by a
 * helper or in place. A value that is absent leaves a default, while one that is present but
 * malformed fails the whole load with an error that names it. The addresses come first, because
 * whether they are all loopback decides the defaults for security.
 */
#include "opcua/endpoint_settings.h"

#include <algorithm>
#include <cstdlib>

#include "platform/registry.h"
#include "platform/text.h"

namespace opcua {

namespace {

namespace fs = std::filesystem;

constexpr const char* kPolicyPrefix = "http://opcfoundation.org/UA/SecurityPolicy#";

// Gives nothing when the key or value is missing, when the value is not REG_SZ, or when it does
// not fit the buffer; callers treat all of these as not set.
std::optional<std::string> ReadValue(const WCHAR* keyName, const WCHAR* valueName) {
    HKEY key = nullptr;
    if (RegOpenKeyExW(HKEY_CLASSES_ROOT, keyName, 0, KEY_QUERY_VALUE, &key) != ERROR_SUCCESS)
        return std::nullopt;
    ScopedHKey scoped(key);
    WCHAR buffer[1024] = {};
    // Holds back one character, so the zeroed buffer still ends the text when the value was stored
    // without a terminator. That leaves room for 1023 characters.
    DWORD size = sizeof(buffer) - sizeof(WCHAR);
    DWORD type = 0;
    if (RegQueryValueExW(key, valueName, nullptr, &type, reinterpret_cast<BYTE*>(buffer), &size) !=
            ERROR_SUCCESS ||
        type != REG_SZ)
        return std::nullopt;
    return Utf16ToUtf8(buffer);
}

// Every comma-separated entry, trimmed, the empty ones too.
std::vector<std::string> Entries(const std::string& text) {
    std::vector<std::string> entries;
    std::size_t start = 0;
    for (;;) {
        const std::size_t comma = text.find(',', start);
        std::string entry =
            text.substr(start, comma == std::string::npos ? std::string::npos : comma - start);
        // For a blank entry the search finds nothing and returns npos, so this erases all of it;
        // below, npos + 1 wraps to 0, and erasing from 0 leaves it empty.
        entry.erase(0, entry.find_first_not_of(" \t"));
        entry.erase(entry.find_last_not_of(" \t") + 1);
        entries.push_back(std::move(entry));
        // Tested after the entry is stored, so a trailing comma yields a last empty entry: "a,"
        // gives "a" and "", and an empty text gives one empty entry.
        if (comma == std::string::npos) return entries;
        start = comma + 1;
    }
}

// For lists in which stray commas do no harm: "a,,b" gives two items. ParseAddresses uses Entries
// instead, since it refuses an empty entry and reports its position.
std::vector<std::string> Items(const std::string& text) {
    std::vector<std::string> items = Entries(text);
    std::erase(items, std::string());
    return items;
}

bool SameAddress(const EndpointAddress& a, const EndpointAddress& b) {
    return a.host == b.host && a.port == b.port;
}

// Succeeds only with at least one address, because even an empty text counts as one empty entry
// and is refused. On failure the list keeps what was parsed before the bad entry.
bool ParseAddresses(const std::string& text, std::vector<EndpointAddress>& addresses, std::string& error) {
    addresses.clear();
    const std::string value = "Endpoint: \"" + text + "\": ";
    const std::vector<std::string> entries = Entries(text);
    for (std::size_t i = 0; i < entries.size(); ++i) {
        const std::string& entry = entries[i];
        if (entry.empty()) {
            error = value + "entry " + std::to_string(i + 1) + " of " + std::to_string(entries.size()) +
                    " is empty";
            return false;
        }
        auto parsed = ParseEndpointAddress(entry);
        if (!parsed) {
            error = value + "\"" + entry + "\" is no opc.tcp://host:port address";
            return false;
        }
        if (std::any_of(addresses.begin(), addresses.end(),
                        [&](const EndpointAddress& a) { return SameAddress(a, *parsed); })) {
            error = value + "\"" + entry + "\" is listed twice";
            return false;
        }
        addresses.push_back(*parsed);
    }
    return true;
}

std::optional<MessageSecurityMode> ParseMode(const std::string& text) {
    if (text == "None") return MessageSecurityMode::None;
    if (text == "Sign") return MessageSecurityMode::Sign;
    if (text == "SignAndEncrypt") return MessageSecurityMode::SignAndEncrypt;
    return std::nullopt;
}

// "Policy:Mode" items; "None" alone stands for None:None.
bool ParseOffers(const std::string& text, std::vector<security::SecurityOffer>& offers, std::string& error) {
    for (const std::string& item : Items(text)) {
        std::size_t colon = item.find(':');
        std::string name = item.substr(0, colon);
        // An item without a colon has a mode only if it is "None". "Basic256Sha256" alone gets an
        // empty mode, which ParseMode rejects.
        std::string modeText =
            colon == std::string::npos ? (name == "None" ? "None" : "") : item.substr(colon + 1);
        const security::PolicyAlgorithms* policy = security::FindAlgorithms(kPolicyPrefix + name);
        auto mode = ParseMode(modeText);
        // The last test refuses both mismatches: None:Sign, where false equals false, and
        // Basic256Sha256:None, where true equals true.
        if (!policy || !mode || policy->secured == (*mode == MessageSecurityMode::None)) {
            error = "SecurityPolicies: \"" + item +
                    "\" is no policy and mode (such as Basic256Sha256:SignAndEncrypt)";
            return false;
        }
        offers.push_back({policy, *mode});
    }
    // Reached with nothing offered when the text holds only commas and blanks, since Items drops
    // those.
    if (offers.empty()) error = "SecurityPolicies: no policy offered";
    return !offers.empty();
}

std::vector<security::SecurityOffer> EverySecuredOffer() {
    std::vector<security::SecurityOffer> offers;
    // The offers keep pointers to these entries, so the table must outlive them.
    for (const security::PolicyAlgorithms& policy : security::AllAlgorithms())
        if (policy.secured)
            for (MessageSecurityMode mode : {MessageSecurityMode::SignAndEncrypt, MessageSecurityMode::Sign})
                offers.push_back({&policy, mode});
    return offers;
}

// The first variable that is set and not empty wins: the state directory systemd gives a service,
// then the user's configuration folder. With STATE_DIRECTORY at /var/lib/x the result is
// /var/lib/x/pki.
fs::path DefaultPkiFolder() {
    if (const char* state = std::getenv("STATE_DIRECTORY"); state && *state) return fs::path(state) / "pki";
    if (const char* config = std::getenv("XDG_CONFIG_HOME"); config && *config)
        return fs::path(config) / "orvet-opcserver" / "pki";
    const char* home = std::getenv("HOME");
    return fs::path(home && *home ? home : "/tmp") / ".config" / "orvet-opcserver" / "pki";
}

bool ParseUserTokens(const std::string& text, EndpointSecurityOptions& security, std::string& error) {
    // A list replaces the defaults rather than adding to them: "X509" alone also turns user names
    // off.
    security.anonymous = security.userName = security.x509 = false;
    for (const std::string& item : Items(text)) {
        if (item == "Anonymous") {
            security.anonymous = true;
        } else if (item == "UserName") {
            security.userName = true;
        } else if (item == "X509") {
            security.x509 = true;
        } else {
            error = "UserTokens: \"" + item + "\" is none of Anonymous, UserName, X509";
            return false;
        }
    }
    if (!security.anonymous && !security.userName && !security.x509) {
        error = "UserTokens: no user token kind allowed";
        return false;
    }
    return true;
}

// A whole decimal number from `lowest` to `highest`, digits alone.
std::optional<std::uint32_t> ParseCount(const std::string& text, std::uint32_t lowest,
                                        std::uint32_t highest) {
    // Allowing digits alone keeps out signs, which std::stoull would accept, and ten characters
    // cannot overflow it. "4294967296" therefore parses and is then refused as above the highest.
    if (text.empty() || text.find_first_not_of("0123456789") != std::string::npos || text.size() > 10)
        return std::nullopt;
    const unsigned long long n = std::stoull(text);
    if (n < lowest || n > highest) return std::nullopt;
    return static_cast<std::uint32_t>(n);
}

// An absent value is a success that leaves out untouched, so the default already in it stands; set
// tells the caller which of the two happened.
bool LoadCount(const char16_t* valueName, std::uint32_t highest, std::uint32_t& out, bool& set,
               std::string& error) {
    const std::optional<std::string> text = ReadValue(kEndpointSettingsKey, valueName);
    set = text.has_value();
    if (!text) return true;
    const std::optional<std::uint32_t> n = ParseCount(*text, 1, highest);
    if (!n) {
        error = Utf16ToUtf8(valueName) + ": \"" + *text + "\" is not 1 to " + std::to_string(highest);
        return false;
    }
    out = *n;
    return true;
}

bool LoadMonitoredItemLimits(MonitoredItemLimits& limits, std::string& error) {
    bool serverWideSet = false, perSubscriptionSet = false;
    if (!LoadCount(u"MaxMonitoredItems", kMaxMonitoredItemsSetting, limits.serverWide, serverWideSet,
                   error) ||
        !LoadCount(u"MaxMonitoredItemsPerSubscription", kMaxMonitoredItemsSetting, limits.perSubscription,
                   perSubscriptionSet, error))
        return false;
    // The limit per subscription may not exceed the server's. If the server's is set to 100 and
    // the other is left at a larger default, it drops to 100; an explicit 200 is an error instead,
    // as it contradicts the server's limit.
    if (limits.perSubscription <= limits.serverWide) return true;
    if (!perSubscriptionSet) {
        limits.perSubscription = limits.serverWide;  // a smaller server takes no larger subscription
        return true;
    }
    error = "MaxMonitoredItemsPerSubscription: \"" + std::to_string(limits.perSubscription) +
            "\" is more than MaxMonitoredItems (" + std::to_string(limits.serverWide) + ")";
    return false;
}

}  // namespace

// The settings start from their defaults and are filled step by step, so after a false return they
// may be half loaded and must not be used. Success without settings.security means policy None
// with anonymous access.
bool LoadEndpointSettings(EndpointSettings& settings, std::string& error) {
    settings = EndpointSettings{};
    std::optional<std::string> endpoint = ReadValue(kEndpointSettingsKey, u"Endpoint");
    // The second place is asked only when the first has no value; a malformed Endpoint is an error
    // and does not fall back.
    if (!endpoint) endpoint = ReadValue(u"AppID\\{3F9A2C61-7B4E-4d8a-9E15-C2B6A0D47E3B}", u"OpcUaEndpoint");
    if (endpoint && !ParseAddresses(*endpoint, settings.addresses, error)) return false;
    if (!LoadMonitoredItemLimits(settings.monitoredItems, error)) return false;
    const bool loopback = AllLoopback(settings.addresses);
    auto policies = ReadValue(kEndpointSettingsKey, u"SecurityPolicies");
    auto tokens = ReadValue(kEndpointSettingsKey, u"UserTokens");
    auto pki = ReadValue(kEndpointSettingsKey, u"PkiFolder");
    auto pam = ReadValue(kEndpointSettingsKey, u"PamService");
    auto minimum = ReadValue(kEndpointSettingsKey, u"MinimumKeyLength");
    // Any one of the five switches to explicit security options, even on loopback: with only
    // MinimumKeyLength set, every secured offer is added, while None and anonymous access remain.
    bool anySet = policies || tokens || pki || pam || minimum;
    if (loopback && !anySet) return true;  // None and anonymous on loopback, as before

    EndpointSecurityOptions security;
    if (policies) {
        if (!ParseOffers(*policies, security.offers, error)) return false;
    } else {
        security.offers = EverySecuredOffer();
        // None is offered by default on loopback alone; for other addresses it has to be listed in
        // SecurityPolicies.
        if (loopback) security.offers.push_back({&security::AlgorithmsNone(), MessageSecurityMode::None});
    }
    // Only the default: ParseUserTokens clears it when the value is set, so anonymous access must
    // then be listed, on loopback too.
    security.anonymous = loopback;
    if (tokens && !ParseUserTokens(*tokens, security, error)) return false;
    security.pkiFolder = pki && !pki->empty() ? fs::path(*pki) : DefaultPkiFolder();
    if (pam) {
        // PAM commonly finds a service by its file name, so a slash or blank cannot be part of
        // one.
        if (pam->empty() || pam->find_first_of("/ \t") != std::string::npos) {
            error = "PamService: \"" + *pam + "\" is no PAM service name";
            return false;
        }
        security.pam.service = *pam;
    }
    if (minimum) {
        char* end = nullptr;
        long bits = std::strtol(minimum->c_str(), &end, 10);
        // The first test catches text without a number, the second anything after it, such as
        // "2048x". A number too large for long comes back as the largest long and fails the upper
        // bound.
        if (end == minimum->c_str() || *end != '\0' || bits < 2048 || bits > 4096) {
            error = "MinimumKeyLength: \"" + *minimum + "\" is not 2048 to 4096";
            return false;
        }
        security.minKeyBits = static_cast<std::size_t>(bits);
    }
    // Stored only after every value has passed, so a failed load never leaves partial security
    // options.
    settings.security = std::move(security);
    return true;
}

}  // namespace opcua
