// A history benchmark client in C++, the same against either server, for runs
// where node-opcua clients would be the limit (they decode at about a quarter
// of a million values a second each):
//   opcua_history_bench_client --port P --node "ns=1;s=ID" --start ISO --end ISO
//        --page N --rounds R --report FILE
//        [--cert C.pem --key K.pem --server-cert S --uri URI]  (Basic256Sha256 SignAndEncrypt)
// Reads the range R times (raw, forwards, N values a page, following the
// continuation points) after one read to warm up, and writes the same JSON
// object as history_bench_client.js: values read, timed seconds, values per second.
#include <time.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <optional>
#include <string>

#include "opcua/encoding/ua_binary.h"
#include "opcua/encoding/ua_history_codec.h"
#include "opcua/security/certificate.h"
#include "tests/support/raw_ua_client.h"

namespace {

using namespace opcua;
using orvet::test::RawUaClient;

std::map<std::string, std::string> Arguments(int argc, char** argv) {
    std::map<std::string, std::string> args;
    for (int i = 1; i + 1 < argc; i += 2) args[std::string(argv[i]).substr(2)] = argv[i + 1];
    return args;
}

// "2024-01-01T00:00:00Z" as a UA DateTime.
std::optional<DateTime> ParseUtc(const std::string& iso) {
    tm t{};
    if (!strptime(iso.c_str(), "%Y-%m-%dT%H:%M:%SZ", &t)) return std::nullopt;
    constexpr DateTime kTicksPerSecond = 10'000'000, kUnixEpoch = 116'444'736'000'000'000;
    return kUnixEpoch + static_cast<DateTime>(timegm(&t)) * kTicksPerSecond;
}

// "ns=1;s=ID": the bench names its nodes by string.
std::optional<NodeId> ParseStringNode(const std::string& text) {
    const std::size_t separator = text.find(";s=");
    if (text.rfind("ns=", 0) != 0 || separator == std::string::npos) return std::nullopt;
    return NodeId::String(static_cast<std::uint16_t>(std::atoi(text.c_str() + 3)),
                          text.substr(separator + 3));
}

struct RangeRead {
    NodeId node;
    DateTime start = 0;
    DateTime end = 0;
    std::uint32_t page = 0;
};

std::vector<std::uint8_t> HistoryReadBody(const RangeRead& read, const ByteString& continuation) {
    ReadRawModifiedDetails details;
    details.startTime = read.start;
    details.endTime = read.end;
    details.numValuesPerNode = read.page;
    std::vector<std::uint8_t> body;
    Encoder e(body);
    e.ExtensionObject(EncodeHistoryReadDetails(details));
    e.Int32(static_cast<std::int32_t>(TimestampsToReturn::Source));
    e.Boolean(false);
    e.Int32(1);
    e.NodeId(read.node);
    e.NullString();  // index range
    e.QualifiedName({});
    if (continuation.empty())
        e.NullString();  // an empty one would name a continuation point
    else
        e.ByteString(
            std::string_view(reinterpret_cast<const char*>(continuation.data()), continuation.size()));
    return body;
}

// The values of one whole range, page by page; nothing on a failure.
std::optional<std::size_t> ReadRange(RawUaClient& client, const RangeRead& read, std::string* error) {
    std::size_t values = 0;
    ByteString continuation;
    do {
        auto r = client.Call(encoding_id::HistoryReadRequest, HistoryReadBody(read, continuation),
                             std::chrono::minutes(5));
        if (!r || r->serviceResult != status::Good) {
            *error = r ? "history read: service result " + std::to_string(r->serviceResult) : "no response";
            return std::nullopt;
        }
        Decoder d(r->body, DecodeLimits{.maxArrayLength = 1u << 20, .maxTotalElements = 1u << 22});
        const std::vector<DecodedHistoryResult> results = DecodeHistoryReadResults(d);
        if (!d.Ok() || results.size() != 1 || IsBad(results[0].statusCode)) {
            *error = "history read: " + (!d.Ok() ? std::string("undecodable")
                                         : results.size() != 1
                                             ? std::to_string(results.size()) + " results"
                                             : "status " + std::to_string(results[0].statusCode));
            return std::nullopt;
        }
        values += results[0].dataValues.size();
        continuation = results[0].continuationPoint;
    } while (!continuation.empty());
    return values;
}

// The anonymous policy id of the server's endpoint with this security, from
// GetEndpoints: servers name their token policies as they like.
std::optional<std::string> AnonymousPolicyId(RawUaClient& client, std::string_view policyUri,
                                             MessageSecurityMode mode) {
    std::vector<std::uint8_t> body;
    Encoder e(body);
    e.String("opc.tcp://127.0.0.1/");
    e.Int32(0);  // locales
    e.Int32(0);  // profiles
    auto r = client.Call(encoding_id::GetEndpointsRequest, body);
    if (!r || r->serviceResult != status::Good) return std::nullopt;
    Decoder d(r->body);
    const std::int32_t endpoints = d.Int32();
    for (std::int32_t i = 0; i < endpoints && d.Ok(); ++i) {
        d.String();  // endpoint url
        d.String();  // application uri
        d.String();  // product uri
        d.LocalizedText();
        d.Int32();                                                          // application type
        d.String();                                                         // gateway server uri
        d.String();                                                         // discovery profile uri
        for (std::int32_t n = d.Int32(); n > 0 && d.Ok(); --n) d.String();  // discovery urls
        d.ByteString();                                                     // server certificate
        const auto endpointMode = static_cast<MessageSecurityMode>(d.Int32());
        const std::string endpointPolicy = d.String();
        std::optional<std::string> anonymous;
        for (std::int32_t n = d.Int32(); n > 0 && d.Ok(); --n) {
            std::string policyId = d.String();
            const std::int32_t tokenType = d.Int32();
            d.String();  // issued token type
            d.String();  // issuer endpoint url
            d.String();  // security policy uri
            if (tokenType == 0 && !anonymous) anonymous = std::move(policyId);
        }
        d.String();  // transport profile
        d.Byte();    // security level
        if (endpointMode == mode && endpointPolicy == policyUri && anonymous) return anonymous;
    }
    return std::nullopt;
}

// One read to warm up, then the timed ones.
bool ReadRounds(RawUaClient& client, const RangeRead& range, int rounds, std::size_t* values, double* seconds,
                std::string* error) {
    if (!ReadRange(client, range, error)) return false;
    const auto began = std::chrono::steady_clock::now();
    for (int i = 0; i < rounds; ++i) {
        const auto got = ReadRange(client, range, error);
        if (!got) return false;
        *values += *got;
    }
    *seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - began).count();
    return true;
}

void Report(const std::string& file, const std::string& json) {
    std::ofstream(file) << json;
}

int Run(std::map<std::string, std::string> args, std::string* error) {
    const auto node = ParseStringNode(args["node"]);
    const auto start = ParseUtc(args["start"]), end = ParseUtc(args["end"]);
    if (!node || !start || !end) {
        *error = "bad --node, --start or --end";
        return 2;
    }
    const RangeRead range{*node, *start, *end, static_cast<std::uint32_t>(std::atoi(args["page"].c_str()))};
    const int rounds = std::atoi(args["rounds"].c_str());

    std::optional<security::KeyedCertificate> own;
    std::optional<security::Certificate> server;
    RawUaClient client;
    if (args.count("cert")) {
        auto certificate = security::Certificate::Load(args["cert"]);
        server = security::Certificate::Load(args["server-cert"]);
        security::PkeyPtr key = security::LoadPrivateKey(args["key"]);
        if (!certificate || !server || !key) {
            *error = "cannot load the certificates or the key";
            return 2;
        }
        own.emplace(security::KeyedCertificate{std::move(*certificate), std::move(key)});
        orvet::test::SecureChannelOptions options;
        options.policy = security::FindAlgorithms(security::kPolicyBasic256Sha256Uri);
        options.own = &*own;
        options.server = &*server;
        options.applicationUri = args["uri"];
        client.Secure(std::move(options));
    }
    const auto port = static_cast<std::uint16_t>(std::atoi(args["port"].c_str()));
    if (!client.Open(port)) {
        *error = "cannot open a channel: " + std::to_string(client.LastError());
        return 2;
    }
    if (const StatusCode created = client.CreateSession(600'000); created != status::Good) {
        *error = "CreateSession: " + std::to_string(created);
        return 2;
    }
    const auto anonymous =
        args.count("cert") ? AnonymousPolicyId(client, security::kPolicyBasic256Sha256Uri,
                                               MessageSecurityMode::SignAndEncrypt)
                           : AnonymousPolicyId(client, security::kPolicyNoneUri, MessageSecurityMode::None);
    if (!anonymous) {
        *error = "no anonymous token policy on the endpoint";
        return 2;
    }
    if (const StatusCode activated = client.ActivateSession(*anonymous); activated != status::Good) {
        *error = "ActivateSession: " + std::to_string(activated);
        return 2;
    }
    std::size_t values = 0;
    double seconds = 0;
    const bool read = ReadRounds(client, range, rounds, &values, &seconds, error);
    (void)client.CloseSession();
    if (!read) return 2;
    char json[256];
    std::snprintf(json, sizeof json, "{\"values\":%zu,\"seconds\":%.6f,\"valuesPerSecond\":%.1f}", values,
                  seconds, values / seconds);
    Report(args["report"], json);
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    auto args = Arguments(argc, argv);
    std::string error;
    const int code = Run(args, &error);
    if (code != 0) Report(args["report"], "{\"error\":\"" + error + "\"}");
    return code;
}
