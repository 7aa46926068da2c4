// The raw baseline of a polling pass for the end-to-end bench: on each
// database, on a connection and thread of its own, the latest-row query of
// every channel, as the server's pass runs it (one statement prepared once,
// its four parameters and two columns bound once, a fetch and a close a
// channel), once a second, or at once after a loop that took longer, for
// --seconds.
//   e2e_raw_loop --sources FILE --seconds S
// Prints one JSON line: for each database, when each loop began (ms since the
// epoch) and how long it took (ms).
#include <algorithm>
#include <cstdio>
#include <exception>
#include <memory>
#include <thread>

#include "bench/e2e/e2e_support.h"
#include "platform/sqlite_library.h"

namespace {

using namespace orvet::bench;
using namespace orvet::bench::e2e;

// The server's current-value query, markers for its parameters.
constexpr const char* kLatestRowSql =
    "SELECT DDATE,VAL FROM OZARHIV WHERE NPOINT=? AND CHAN=? AND "
    "DDATE=(SELECT MAX(DDATE) FROM OZARHIV WHERE NPOINT=? AND CHAN=?)";

class LatestRowLoop {
public:
    explicit LatestRowLoop(const Source& source)
        : m_dsn(source.dsn),
          m_db(source.dsn, source.login, source.password),
          m_channels(ReadChannels(m_db)),
          m_query(m_db, kLatestRowSql) {
        m_query.BindParameter(1, &m_point);
        m_query.BindParameter(2, &m_channel);
        m_query.BindParameter(3, &m_point);
        m_query.BindParameter(4, &m_channel);
        m_query.BindColumn(1, &m_time, &m_timeIndicator);
        m_query.BindColumn(2, &m_value, &m_valueIndicator);
    }

    // One loop over every channel; the channels with a row.
    std::size_t Run() {
        std::size_t rows = 0;
        for (const Channel& channel : m_channels) {
            m_point = channel.point;
            m_channel = channel.channel;
            m_query.Execute();
            if (m_query.Fetch() != 0 && m_timeIndicator != SQL_NULL_DATA && m_valueIndicator != SQL_NULL_DATA)
                ++rows;
            m_query.Close();
        }
        return rows;
    }

    const std::string& Dsn() const { return m_dsn; }
    std::size_t Channels() const { return m_channels.size(); }

private:
    std::string m_dsn;
    RawConnection m_db;
    std::vector<Channel> m_channels;
    RawStatement m_query;
    SQLINTEGER m_point = 0, m_channel = 0;
    SQL_TIMESTAMP_STRUCT m_time{};
    double m_value = 0;
    SQLLEN m_timeIndicator = 0, m_valueIndicator = 0;
};

struct Loops {
    std::vector<double> beganMs, tookMs;
    std::size_t rowless = 0;  // channels without a row, summed over the loops
    std::string error;
};

// Each loop starts a second after the one before, or at once after one that
// took longer, as the server's passes do; the last starts before the end.
void LoopEverySecond(LatestRowLoop& loop, long seconds, Loops& loops) {
    const time_t end = time(nullptr) + seconds;
    for (time_t second = time(nullptr); second < end && SleepUntil(second);) {
        const double began = NowMs(), start = NowMs(CLOCK_MONOTONIC);
        loops.rowless += loop.Channels() - loop.Run();
        loops.tookMs.push_back(NowMs(CLOCK_MONOTONIC) - start);
        loops.beganMs.push_back(began);
        second = std::max(second + 1, time(nullptr));
    }
}

std::string ListJson(const std::vector<double>& values) {
    std::string text = "[";
    for (double value : values) {
        char number[32];
        std::snprintf(number, sizeof number, "%s%.3f", text.size() > 1 ? "," : "", value);
        text += number;
    }
    return text + "]";
}

}  // namespace

int main(int argc, char** argv) try {
    const Arguments arguments(argc, argv);
    StopOnSignals();
    // As the server does before its first connection: SQLite's allocation
    // count would put every connection's allocations under one lock, and the
    // loops of several databases would queue on it.
    StopSqliteAllocationCount();
    const long seconds = arguments.Number("seconds", 30);
    std::vector<std::unique_ptr<LatestRowLoop>> loops;
    for (const Source& source : ReadSources(arguments.Text("sources")))
        loops.push_back(std::make_unique<LatestRowLoop>(source));
    std::vector<Loops> results(loops.size());
    std::vector<std::thread> threads;
    for (std::size_t i = 0; i < loops.size(); ++i) {
        threads.emplace_back([&, i] {
            try {
                LoopEverySecond(*loops[i], seconds, results[i]);
            } catch (const std::exception& e) {
                results[i].error = e.what();
            }
        });
    }
    for (std::thread& thread : threads) thread.join();
    std::string json = "{\"databases\":[";
    for (std::size_t i = 0; i < loops.size(); ++i) {
        if (!results[i].error.empty()) throw std::runtime_error(loops[i]->Dsn() + ": " + results[i].error);
        json += std::string(i ? "," : "") + "{\"dsn\":\"" + loops[i]->Dsn() +
                "\",\"channels\":" + std::to_string(loops[i]->Channels()) +
                ",\"rowless\":" + std::to_string(results[i].rowless) +
                ",\"beganMs\":" + ListJson(results[i].beganMs) +
                ",\"tookMs\":" + ListJson(results[i].tookMs) + "}";
    }
    std::printf("%s]}\n", json.c_str());
    return 0;
} catch (const std::exception& e) {
    std::fprintf(stderr, "e2e_raw_loop: %s\n", e.what());
    return 1;
}
