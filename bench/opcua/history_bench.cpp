// Raw history throughput through OPC UA: the same node-opcua client
// (history_bench_client.js) reads the same samples from this server (the
// endpoint in this process over the real DA and HDA callbacks on a SQLite
// archive of 100,000 rows a minute apart) and from a node-opcua server that
// holds them in memory (history_reference_server.js), in the same run; and the
// rows per second this server delivers beside a raw unixODBC fetch of the same
// rows. Two reads: the whole archive in pages of 10,000, and one hour of it;
// the whole archive again over Basic256Sha256 SignAndEncrypt by eight clients
// at once, both servers offering that policy beside None, min/median/max of
// five runs. The secured runs use the C++ client (history_bench_client.cpp):
// four node-opcua clients at about 100% of a core each were the limit there,
// and four C++ ones use a few per cent of a core together.
// Every read through the HDA kit fetches the item's whole archive (the
// system's history design), which the one-hour read shows.
#include <benchmark/benchmark.h>
#include <stdlib.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "bench/support/bench_main.h"
#include "bench/support/raw_odbc.h"
#include "model/records.h"
#include "opcua/endpoint.h"
#include "opcua/security/policy_algorithms.h"
#include "platform/filetime.h"
#include "tests/support/child_process.h"
#include "tests/support/odbc_env.h"
#include "tests/support/server_fixture.h"
#include "tests/support/test_pki.h"

namespace {

using namespace orvet::bench;
using namespace orvet::test;

constexpr int kRows = 100'000;
// What the server's whole-archive fetch prepares, point and channel bound.
constexpr const char* kQuery = "SELECT DDATE,VAL FROM HARHIV WHERE NPOINT=? AND CHAN=?";
// 2024-01-01 00:00 local, Moscow (UTC+3, no daylight saving), as UTC.
constexpr const char* kFirstSample = "2023-12-31T21:00:00Z";
constexpr const char* kAfterLast = "2024-03-10T07:40:00Z";  // kRows minutes on
constexpr const char* kHourStart = "2024-02-01T00:00:00Z";
constexpr const char* kHourEnd = "2024-02-01T01:00:00Z";
const std::filesystem::path kClientDir = ORVET_OPCUA_CLIENT_DIR;
const std::filesystem::path kBenchDir = ORVET_BENCH_OPCUA_DIR;

const bool kZoneSet = [] {
    setenv("TZ", "Europe/Moscow", 1);
    tzset();
    return true;
}();

std::string FindOnPath(const std::string& program) {
    std::stringstream path(std::getenv("PATH") ? std::getenv("PATH") : "/usr/bin");
    std::string dir;
    while (std::getline(path, dir, ':'))
        if (std::filesystem::exists(std::filesystem::path(dir) / program))
            return (std::filesystem::path(dir) / program).string();
    return {};
}

std::string ReadFile(const std::filesystem::path& path) {
    std::ifstream in(path);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

double NumberAfter(const std::string& json, const std::string& key) {
    const std::size_t at = json.find("\"" + key + "\":");
    return at == std::string::npos ? 0 : std::atof(json.c_str() + at + key.size() + 3);
}

std::filesystem::path TempFile(const std::string& name) {
    return std::filesystem::temp_directory_path() /
           ("orvet-history-bench-" + std::to_string(getpid()) + "-" + name);
}

constexpr const char* kClientUri = "urn:orvet:bench-client";
constexpr const char* kReferenceUri = "urn:orvet:bench-reference";

// The certificates of the client and the node-opcua server, and the node
// arguments of each side's security (see bench_security.js).
struct BenchCertificates {
    BenchCertificates() {
        WritePem(client, Cert("client"), Key("client"));
        WritePem(Issue({.commonName = "bench reference", .applicationUri = kReferenceUri}), Cert("reference"),
                 Key("reference"));
    }
    std::filesystem::path Cert(const char* who) const { return folder.Path() / (std::string(who) + ".pem"); }
    std::filesystem::path Key(const char* who) const {
        return folder.Path() / (std::string(who) + "-key.pem");
    }
    std::vector<std::string> NodeArguments(const char* who, const char* uri) const {
        return {"--policy", "Basic256Sha256",
                "--mode",   "SignAndEncrypt",
                "--cert",   Cert(who).string(),
                "--key",    Key(who).string(),
                "--uri",    uri,
                "--pki",    (folder.Path() / "node-pki").string()};
    }
    ScopedTempFolder folder{"orvet-history-bench-pki"};
    opcua::security::KeyedCertificate client =
        Issue({.commonName = "bench client", .applicationUri = kClientUri});
};

// None and Basic256Sha256 SignAndEncrypt, anonymous, the bench client trusted.
opcua::EndpointSecurityOptions BenchSecurity(const BenchCertificates& certificates) {
    using namespace opcua::security;
    opcua::EndpointSecurityOptions security;
    security.pkiFolder = certificates.folder.Path() / "pki";
    security.offers = {
        {&AlgorithmsNone(), opcua::MessageSecurityMode::None},
        {FindAlgorithms(kPolicyBasic256Sha256Uri), opcua::MessageSecurityMode::SignAndEncrypt}};
    security.anonymous = true;
    security.userName = false;
    security.x509 = false;
    const std::filesystem::path trusted = security.pkiFolder / "trusted" / "certs";
    std::filesystem::create_directories(trusted);
    if (!SaveDer(certificates.client.certificate, trusted / "bench-client.der"))
        throw std::runtime_error("cannot trust the bench client in " + trusted.string());
    return security;
}

// The archive, this server over it, and the node-opcua server beside it.
struct Servers {
    Servers() {
        SqliteDataSource::Options options;
        options.scripts = {FixturePath("telemetry_schema.sql")};
        options.dsn = "HistBench";
        options.extraSql =
            "INSERT INTO POINTNAMES (ID_POINT, NAME) VALUES (90, 'Big');\n"
            "INSERT INTO CHANNAMES (ID_CHAN, ID_POINT, CHANKIND, CHANNAME) VALUES (1, 90, 1, 'Main');\n"
            "INSERT INTO CHANKINDS (ID_CHANKIDS, NAME) VALUES (1, 'Pressure');\n"
            "INSERT INTO HARHIV (NPOINT, CHAN, DDATE, VAL) WITH RECURSIVE n(i) AS (SELECT 0 UNION ALL "
            "SELECT i + 1 FROM n WHERE i < " +
            std::to_string(kRows - 1) +
            ") SELECT 90, 1, datetime('2024-01-01 00:00:00', '+' || i || ' minutes'), i FROM n;\n";
        archive = std::make_unique<SqliteDataSource>(options);
        app = std::make_unique<InProcessServer>(std::vector<ConfiguredDatabase>{{u"HistBench", u"", u""}});
        opcua::EndpointOptions endpointOptions;
        endpointOptions.addresses = {{"127.0.0.1", 0}};
        endpointOptions.acceptActivatedSocket = false;
        endpointOptions.security = BenchSecurity(certificates);
        std::string error;
        if (!endpoint.Start(endpointOptions, &error)) throw std::runtime_error("endpoint: " + error);

        const auto ready = TempFile("ready");
        std::filesystem::remove(ready);
        std::vector<std::string> argv = {
            FindOnPath("node"), (kBenchDir / "history_reference_server.js").string(),
            "--port",           std::to_string(kReferencePort),
            "--start",          kFirstSample,
            "--samples",        std::to_string(kRows),
            "--ready",          ready.string()};
        for (const std::string& arg : certificates.NodeArguments("reference", kReferenceUri))
            argv.push_back(arg);
        reference = std::make_unique<ChildProcess>(
            argv, std::map<std::string, std::string>{{"NODE_PATH", (kClientDir / "node_modules").string()}},
            kClientDir);
        for (int i = 0; i < 600 && !std::filesystem::exists(ready); ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        if (!std::filesystem::exists(ready))
            throw std::runtime_error("reference server: " + reference->StderrText());
        std::filesystem::remove(ready);
    }
    ~Servers() {
        reference.reset();
        endpoint.Stop();
    }
    std::string OurUrl() const { return "opc.tcp://127.0.0.1:" + std::to_string(endpoint.Port()); }
    static std::string ReferenceUrl() { return "opc.tcp://127.0.0.1:" + std::to_string(kReferencePort); }

    static constexpr int kReferencePort = 48412;
    BenchCertificates certificates;
    std::unique_ptr<SqliteDataSource> archive;
    std::unique_ptr<InProcessServer> app;
    opcua::OpcUaEndpoint endpoint;
    std::unique_ptr<ChildProcess> reference;
};

Servers* g_servers = nullptr;

struct Read {
    const char* start;
    const char* end;
    int page;
    int rounds;
};
const Read kWhole = {kFirstSample, kAfterLast, 10'000, 3};
const Read kOneHour = {kHourStart, kHourEnd, 1'000, 20};

enum class Channel { None, Basic256Sha256SignAndEncrypt };
// node-opcua's client (history_bench_client.js), or ours in C++ for runs
// where node-opcua clients would be the limit.
enum class ClientProgram { NodeOpcua, Native };

// The client processes of one run, at once against one endpoint.
struct Clients {
    Read read;
    Channel channel = Channel::None;
    int count = 1;
    ClientProgram program = ClientProgram::NodeOpcua;
};
// The secured runs use several client processes, so the servers are the limit.
constexpr int kSecuredClients = 8;

// One run; the longest client's timed seconds, the values all of them read,
// and the sum of their values per second.
struct RunResult {
    double seconds = 0;
    double values = 0;
    double valuesPerSecond = 0;
};

// The argument list of one client process against one of the servers.
std::vector<std::string> ClientArguments(bool ours, const Clients& clients, const std::string& report) {
    const std::string node = ours ? "ns=1;s=HistBench.Big.Pressure Main.VAL" : "ns=1;s=Samples";
    const std::vector<std::string> read = {"--node",   node,
                                           "--start",  clients.read.start,
                                           "--end",    clients.read.end,
                                           "--page",   std::to_string(clients.read.page),
                                           "--rounds", std::to_string(clients.read.rounds),
                                           "--report", report};
    const bool secured = clients.channel == Channel::Basic256Sha256SignAndEncrypt;
    std::vector<std::string> argv;
    if (clients.program == ClientProgram::Native) {
        argv = {ORVET_HISTORY_BENCH_CLIENT, "--port",
                std::to_string(ours ? g_servers->endpoint.Port() : Servers::kReferencePort)};
        if (secured) {
            const BenchCertificates& c = g_servers->certificates;
            const std::filesystem::path server =
                ours ? c.folder.Path() / "pki" / "own" / "certs" / "orvet-opcserver.der"
                     : c.Cert("reference");
            argv.insert(argv.end(), {"--cert", c.Cert("client").string(), "--key", c.Key("client").string(),
                                     "--server-cert", server.string(), "--uri", kClientUri});
        }
    } else {
        argv = {FindOnPath("node"), (kBenchDir / "history_bench_client.js").string(), "--endpoint",
                ours ? g_servers->OurUrl() : Servers::ReferenceUrl()};
        if (secured)
            for (const std::string& arg : g_servers->certificates.NodeArguments("client", kClientUri))
                argv.push_back(arg);
    }
    argv.insert(argv.end(), read.begin(), read.end());
    return argv;
}

bool RunClients(bool ours, const Clients& clients, RunResult* result, std::string* error) {
    std::vector<std::filesystem::path> reports;
    std::vector<std::unique_ptr<ChildProcess>> processes;
    for (int i = 0; i < clients.count; ++i) {
        reports.push_back(TempFile("report-" + std::to_string(i)));
        std::filesystem::remove(reports.back());
        processes.push_back(std::make_unique<ChildProcess>(
            ClientArguments(ours, clients, reports.back().string()),
            std::map<std::string, std::string>{{"NODE_PATH", (kClientDir / "node_modules").string()}},
            kClientDir));
    }
    *result = {};
    bool ok = true;
    for (int i = 0; i < clients.count; ++i) {
        ExitStatus status;
        const bool ended = processes[i]->WaitFor(std::chrono::minutes(10), &status);
        const std::string text = ReadFile(reports[i]);
        std::filesystem::remove(reports[i]);
        const double seconds = NumberAfter(text, "seconds");
        if (!ended || !status.exited || status.exitCode != 0 || seconds <= 0) {
            *error += text + processes[i]->StderrText();
            ok = false;
            continue;
        }
        const double values = NumberAfter(text, "values");
        result->seconds = std::max(result->seconds, seconds);
        result->values += values;
        result->valuesPerSecond += values / seconds;
    }
    return ok;
}

std::map<std::string, double> g_valuesPerSecond;
std::map<std::string, std::vector<double>> g_runValuesPerSecond;  // each run's

void HistoryRead(benchmark::State& state, bool ours, const Clients& clients, const char* name) {
    double total = 0, totalSeconds = 0;
    for (auto _ : state) {
        RunResult run;
        std::string error;
        if (!RunClients(ours, clients, &run, &error)) {
            state.SkipWithError(error.c_str());
            return;
        }
        state.SetIterationTime(run.seconds);
        total += run.values;
        totalSeconds += run.seconds;
        g_runValuesPerSecond[name].push_back(run.valuesPerSecond);
    }
    state.SetItemsProcessed(static_cast<std::int64_t>(total));
    g_valuesPerSecond[name] = total / totalSeconds;
}

const Clients kSecured = {kWhole, Channel::Basic256Sha256SignAndEncrypt, kSecuredClients,
                          ClientProgram::Native};

void BM_WholeArchive_ThisServer(benchmark::State& state) {
    HistoryRead(state, true, {kWhole}, "whole ours");
}
void BM_WholeArchive_NodeOpcuaInMemory(benchmark::State& state) {
    HistoryRead(state, false, {kWhole}, "whole reference");
}
void BM_OneHour_ThisServer(benchmark::State& state) {
    HistoryRead(state, true, {kOneHour}, "hour ours");
}
void BM_OneHour_NodeOpcuaInMemory(benchmark::State& state) {
    HistoryRead(state, false, {kOneHour}, "hour reference");
}
void BM_WholeArchiveSecured_ThisServer(benchmark::State& state) {
    HistoryRead(state, true, kSecured, "secured ours");
}
void BM_WholeArchiveSecured_NodeOpcuaInMemory(benchmark::State& state) {
    HistoryRead(state, false, kSecured, "secured reference");
}

// The same rows through unixODBC on a connection of its own, prepared and
// fetched in blocks as the server does, each converted as the sample cache
// holds it.
void BM_RawOdbcFetch(benchmark::State& state) {
    std::size_t rows = 0;
    for (auto _ : state) {
        RawConnection db(g_servers->archive->Dsn());
        std::vector<ArchiveSample> samples;
        RawArchiveQuery query(db, kQuery);
        rows = query.Fetch(90, 1, samples);
        benchmark::DoNotOptimize(samples.data());
    }
    state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * rows));
}

BENCHMARK(BM_RawOdbcFetch)->Apply(Repeated)->Unit(benchmark::kMillisecond)->MinTime(1.0);
BENCHMARK(BM_WholeArchive_ThisServer)
    ->Apply(Repeated)
    ->Unit(benchmark::kMillisecond)
    ->UseManualTime()
    ->Iterations(1);
BENCHMARK(BM_WholeArchive_NodeOpcuaInMemory)
    ->Apply(Repeated)
    ->Unit(benchmark::kMillisecond)
    ->UseManualTime()
    ->Iterations(1);
BENCHMARK(BM_OneHour_ThisServer)
    ->Apply(Repeated)
    ->Unit(benchmark::kMillisecond)
    ->UseManualTime()
    ->Iterations(1);
BENCHMARK(BM_OneHour_NodeOpcuaInMemory)
    ->Apply(Repeated)
    ->Unit(benchmark::kMillisecond)
    ->UseManualTime()
    ->Iterations(1);
BENCHMARK(BM_WholeArchiveSecured_ThisServer)
    ->Apply(Repeated)
    ->Unit(benchmark::kMillisecond)
    ->UseManualTime()
    ->Iterations(1);
BENCHMARK(BM_WholeArchiveSecured_NodeOpcuaInMemory)
    ->Apply(Repeated)
    ->Unit(benchmark::kMillisecond)
    ->UseManualTime()
    ->Iterations(1);

void Summary(const RatioReporter& reporter) {
    auto rate = [](const char* name) {
        auto found = g_valuesPerSecond.find(name);
        return found == g_valuesPerSecond.end() ? 0.0 : found->second;
    };
    const double rawSeconds = reporter.Seconds("BM_RawOdbcFetch");
    const double rawRows = rawSeconds > 0 ? kRows / rawSeconds : 0;
    auto runs = [](const std::string& name) {
        std::vector<double> values = g_runValuesPerSecond[name];
        std::sort(values.begin(), values.end());
        return values;
    };
    struct Pair {
        const char* key;
        std::string label;
    };
    const Pair pairs[] = {
        {"whole", "whole archive, pages of 10,000"},
        {"hour", "one hour (60 values)"},
        {"secured", "whole archive over Basic256Sha256 SignAndEncrypt, " + std::to_string(kSecuredClients) +
                        " client processes"},
    };
    for (const Pair& pair : pairs) {
        const std::vector<double> ours = runs(std::string(pair.key) + " ours"),
                                  reference = runs(std::string(pair.key) + " reference");
        if (ours.empty() || reference.empty()) continue;
        const double median = ours[(ours.size() - 1) / 2],
                     referenceMedian = reference[(reference.size() - 1) / 2];
        std::printf(
            "%s (min/median/max of %zu runs): this server %.0f/%.0f/%.0f values/s, node-opcua in memory "
            "%.0f/%.0f/%.0f values/s, ratio of medians %.2f\n",
            pair.label.c_str(), ours.size(), ours.front(), median, ours.back(), reference.front(),
            referenceMedian, reference.back(), median / referenceMedian);
    }
    const double whole = rate("whole ours");
    if (whole > 0 && rawRows > 0)
        std::printf(
            "this server's rows/s (whole archive through OPC UA) %.0f; raw ODBC fetch of the same rows %.0f "
            "rows/s; ratio %.2f\n",
            whole, rawRows, whole / rawRows);
}

}  // namespace

int main(int argc, char** argv) {
    return RunBenchmarks(
        argc, argv,
        [] {
            if (FindOnPath("node").empty()) throw std::runtime_error("node is needed for the OPC UA clients");
            if (!std::filesystem::exists(kClientDir / "node_modules" / "node-opcua"))
                throw std::runtime_error("run npm ci in " + kClientDir.string());
            g_servers = new Servers();
        },
        [](const RatioReporter& reporter) {
            Summary(reporter);
            delete g_servers;
        });
}
