// The archive's writer for the end-to-end bench: at every whole second it
// appends one OZARHIV row per channel of each database, DDATE that second in
// local time, as a telemetry collector does; one thread and connection per
// database, the insert prepared once and sent in blocks of parameter sets, one
// transaction a second. It tells when it falls behind: a second's rows not
// committed before the next second begins are late, and the seconds it then
// skips are counted.
//   e2e_writer --sources FILE
// Prints READY once every database has had its first second, and on SIGTERM
// one JSON line: the rows a second, the seconds written and skipped, and the
// spread of the time from a second's start to its commit (ms).
#include <chrono>
#include <cmath>
#include <cstdio>
#include <exception>
#include <map>
#include <memory>
#include <thread>

#include "bench/e2e/e2e_support.h"
#include "platform/mutex.h"

namespace {

using namespace orvet::bench;
using namespace orvet::bench::e2e;

constexpr std::size_t kRowsPerExecute = 1000;

class ArchiveWriter {
public:
    explicit ArchiveWriter(const Source& source)
        : m_db(source.dsn, source.login, source.password),
          m_channels(ReadChannels(m_db)),
          m_insert(m_db, "INSERT INTO OZARHIV (NPOINT, CHAN, DDATE, VAL) VALUES (?, ?, ?, ?)") {
        if (m_channels.empty()) throw std::runtime_error(source.dsn + " has no channels");
        Check(SQLSetConnectAttr(m_db.Handle(), SQL_ATTR_AUTOCOMMIT,
                                reinterpret_cast<SQLPOINTER>(static_cast<SQLULEN>(SQL_AUTOCOMMIT_OFF)), 0),
              "autocommit off", SQL_HANDLE_DBC, m_db.Handle());
        const std::size_t block = std::min(kRowsPerExecute, m_channels.size());
        m_points.resize(block);
        m_channelIds.resize(block);
        m_times.resize(block);
        m_values.resize(block);
    }

    std::size_t Channels() const { return m_channels.size(); }

    // Every channel's row of `second`, committed.
    void Write(time_t second) {
        const SQL_TIMESTAMP_STRUCT time = LocalArchiveTime(second);
        std::fill(m_times.begin(), m_times.end(), time);
        for (std::size_t first = 0; first < m_channels.size(); first += m_points.size()) {
            const std::size_t count = std::min(m_points.size(), m_channels.size() - first);
            for (std::size_t i = 0; i < count; ++i) {
                const Channel& channel = m_channels[first + i];
                m_points[i] = channel.point;
                m_channelIds[i] = channel.channel;
                // A new value every second, so every item changes.
                m_values[i] = static_cast<double>(second % 100000) + static_cast<double>(first + i) * 1e-6;
            }
            m_insert.SetParameterSets(count);
            m_insert.BindParameter(1, m_points.data());
            m_insert.BindParameter(2, m_channelIds.data());
            m_insert.BindParameter(3, m_times.data());
            m_insert.BindParameter(4, m_values.data());
            m_insert.Execute();
        }
        Check(SQLEndTran(SQL_HANDLE_DBC, m_db.Handle(), SQL_COMMIT), "commit", SQL_HANDLE_DBC, m_db.Handle());
    }

private:
    RawConnection m_db;
    std::vector<Channel> m_channels;
    RawStatement m_insert;
    std::vector<SQLINTEGER> m_points, m_channelIds;
    std::vector<SQL_TIMESTAMP_STRUCT> m_times;
    std::vector<double> m_values;
};

// What all the databases' threads tell.
struct Report {
    Mutex lock;
    std::vector<double> commitMs GUARDED_BY(lock);  // from a second's start to its commit
    // A second -> when the last database committed its rows (ms since the epoch).
    std::map<time_t, double> committedAtMs GUARDED_BY(lock);
    std::size_t written GUARDED_BY(lock) = 0;  // database-seconds
    std::size_t late GUARDED_BY(lock) = 0;
    std::size_t skipped GUARDED_BY(lock) = 0;
    std::size_t ready GUARDED_BY(lock) = 0;  // databases past their first second
    std::string error GUARDED_BY(lock);
};

// {"second": ms, ...}: when each second's rows were all committed.
std::string CommitTimesJson(const std::map<time_t, double>& committedAtMs) {
    std::string json = "{";
    for (const auto& [second, ms] : committedAtMs) {
        if (json.size() > 1) json += ",";
        json += "\"" + std::to_string(second) + "\":" + std::to_string(static_cast<long long>(ms));
    }
    return json + "}";
}

void WriteEverySecond(ArchiveWriter& writer, Report& report) {
    time_t second = time(nullptr) + 1;
    bool first = true;
    while (SleepUntil(second)) {
        writer.Write(second);
        const double committed = NowMs() - static_cast<double>(second) * 1e3;
        MutexLock hold(report.lock);
        report.commitMs.push_back(committed);
        double& at = report.committedAtMs[second];
        at = std::max(at, static_cast<double>(second) * 1e3 + committed);
        ++report.written;
        if (first) ++report.ready;
        first = false;
        time_t next = second + 1;
        if (committed >= 1e3) {
            ++report.late;
            // The seconds already gone are not written at all.
            next = second + static_cast<time_t>(std::floor(committed / 1e3)) + 1;
            report.skipped += static_cast<std::size_t>(next - second - 1);
        }
        second = next;
    }
}

}  // namespace

int main(int argc, char** argv) try {
    const Arguments arguments(argc, argv);
    StopOnSignals();
    std::vector<std::unique_ptr<ArchiveWriter>> writers;
    std::size_t rowsPerSecond = 0;
    for (const Source& source : ReadSources(arguments.Text("sources"))) {
        writers.push_back(std::make_unique<ArchiveWriter>(source));
        rowsPerSecond += writers.back()->Channels();
    }
    Report report;
    std::vector<std::thread> threads;
    for (auto& writer : writers) {
        threads.emplace_back([&report, &writer] {
            try {
                WriteEverySecond(*writer, report);
            } catch (const std::exception& e) {
                MutexLock hold(report.lock);
                report.error = e.what();
                g_stop = true;
            }
        });
    }
    bool announced = false;
    while (!g_stop && !announced) {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        MutexLock hold(report.lock);
        announced = report.ready == writers.size();
    }
    if (announced) std::printf("READY %zu rows a second\n", rowsPerSecond);
    std::fflush(stdout);
    for (std::thread& thread : threads) thread.join();
    MutexLock hold(report.lock);
    if (!report.error.empty()) throw std::runtime_error(report.error);
    std::printf(
        "{\"rowsPerSecond\":%zu,\"databases\":%zu,\"databaseSeconds\":%zu,\"late\":%zu,\"skipped\":%zu,"
        "\"commitMs\":%s,\"committedAtMs\":%s}\n",
        rowsPerSecond, writers.size(), report.written, report.late, report.skipped,
        SpreadJson(report.commitMs).c_str(), CommitTimesJson(report.committedAtMs).c_str());
    return 0;
} catch (const std::exception& e) {
    std::fprintf(stderr, "e2e_writer: %s\n", e.what());
    return 1;
}
