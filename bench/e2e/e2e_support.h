// What the end-to-end bench's own programs share: the databases they are
// given, the channels of a catalogue, the wall clock in whole seconds and the
// spread of a series of timings.
#pragma once

#include <signal.h>
#include <time.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <fstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "bench/support/raw_odbc.h"

namespace orvet::bench::e2e {

// One line of the sources file: data source, login and password, tab-separated
// (the file is the bench's own, mode 0600, so no password is on a command line).
struct Source {
    std::string dsn, login, password;
};

inline std::vector<Source> ReadSources(const std::string& path) {
    std::ifstream in(path);
    if (!in) throw std::runtime_error("cannot read " + path);
    std::vector<Source> sources;
    for (std::string line; std::getline(in, line);) {
        if (line.empty()) continue;
        const std::size_t first = line.find('\t'), second = line.find('\t', first + 1);
        if (first == std::string::npos || second == std::string::npos)
            throw std::runtime_error(path + ": a line is not DSN<tab>login<tab>password");
        sources.push_back(
            {line.substr(0, first), line.substr(first + 1, second - first - 1), line.substr(second + 1)});
    }
    if (sources.empty()) throw std::runtime_error(path + " names no database");
    return sources;
}

struct Channel {
    SQLINTEGER point = 0, channel = 0;
};

// Every channel of the catalogue, as the server's configuration load finds them.
inline std::vector<Channel> ReadChannels(RawConnection& db) {
    std::vector<Channel> channels;
    Channel row;
    SQLLEN pointIndicator = 0, channelIndicator = 0;
    db.QueryBound(
        "SELECT ID_POINT,ID_CHAN FROM CHANNAMES",
        [&] {
            db.Bind(1, SQL_C_SLONG, row.point, pointIndicator);
            db.Bind(2, SQL_C_SLONG, row.channel, channelIndicator);
        },
        [&] { channels.push_back(row); });
    return channels;
}

// Set by SIGINT or SIGTERM: the programs finish their second and report.
inline std::atomic<bool> g_stop{false};

inline void StopOnSignals() {
    struct sigaction action {};
    action.sa_handler = [](int) { g_stop = true; };
    sigaction(SIGINT, &action, nullptr);
    sigaction(SIGTERM, &action, nullptr);
}

inline double NowMs(clockid_t clock = CLOCK_REALTIME) {
    timespec now{};
    clock_gettime(clock, &now);
    return static_cast<double>(now.tv_sec) * 1e3 + static_cast<double>(now.tv_nsec) / 1e6;
}

// Sleeps until the wall clock reaches `second` (seconds since the epoch);
// false when a stop signal came first.
[[nodiscard]] inline bool SleepUntil(time_t second) {
    const timespec until{second, 0};
    while (!g_stop) {
        const int rc = clock_nanosleep(CLOCK_REALTIME, TIMER_ABSTIME, &until, nullptr);
        if (rc == 0) return true;
        if (rc != EINTR) throw std::runtime_error("clock_nanosleep failed");
    }
    return false;
}

// A second as the archive stores it: local time, whole seconds.
inline SQL_TIMESTAMP_STRUCT LocalArchiveTime(time_t second) {
    tm local{};
    localtime_r(&second, &local);
    return {static_cast<SQLSMALLINT>(local.tm_year + 1900),
            static_cast<SQLUSMALLINT>(local.tm_mon + 1),
            static_cast<SQLUSMALLINT>(local.tm_mday),
            static_cast<SQLUSMALLINT>(local.tm_hour),
            static_cast<SQLUSMALLINT>(local.tm_min),
            static_cast<SQLUSMALLINT>(local.tm_sec),
            0};
}

// {"min":..,"median":..,"p99":..,"max":..,"count":..} of milliseconds.
inline std::string SpreadJson(std::vector<double> ms) {
    if (ms.empty()) return "{\"count\":0}";
    std::sort(ms.begin(), ms.end());
    const auto at = [&](double q) {
        return ms[std::min(ms.size() - 1, static_cast<std::size_t>(q * ms.size()))];
    };
    char text[200];
    std::snprintf(text, sizeof text, "{\"min\":%.3f,\"median\":%.3f,\"p99\":%.3f,\"max\":%.3f,\"count\":%zu}",
                  ms.front(), at(0.5), at(0.99), ms.back(), ms.size());
    return text;
}

// The programs' arguments: "--name value" pairs.
class Arguments {
public:
    Arguments(int argc, char** argv) {
        for (int i = 1; i + 1 < argc; i += 2) m_pairs.emplace_back(argv[i], argv[i + 1]);
        if (argc % 2 == 0) throw std::runtime_error(std::string("no value after ") + argv[argc - 1]);
    }
    std::string Text(const std::string& name, const std::string& fallback = {}) const {
        for (const auto& [key, value] : m_pairs)
            if (key == "--" + name) return value;
        if (fallback.empty()) throw std::runtime_error("--" + name + " is missing");
        return fallback;
    }
    long Number(const std::string& name, long fallback) const {
        const std::string text = Text(name, std::to_string(fallback));
        std::size_t used = 0;
        const long value = std::stol(text, &used);
        if (used != text.size() || value < 0) throw std::runtime_error("--" + name + " wants a whole number");
        return value;
    }

private:
    std::vector<std::pair<std::string, std::string>> m_pairs;
};

}  // namespace orvet::bench::e2e
