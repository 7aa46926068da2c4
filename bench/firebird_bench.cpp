// Firebird archives through our ODBC driver, each beside a raw libfbclient
// loop of the same queries in the same run: the catalogue read (2,000 points x
// 4 channels x 4 parameters, 10,001 queries) through ReadCatalogue, and the
// history fetch of a 1,000,000-row archive through FetchHistory. Prints the
// ratios (raw time / driver time: 1.0 is as fast as libfbclient itself).
#include <benchmark/benchmark.h>
#include <ibase.h>
#include <iconv.h>
#include <stdlib.h>
#include <time.h>

#include <cstdio>
#include <cstring>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "app/headless_frame.h"
#include "bench/support/bench_main.h"
#include "bench/support/history_model.h"
#include "bench/support/large_catalogue.h"
#include "db/archive_cache.h"
#include "db/archive_fetch.h"
#include "db/archive_rows.h"
#include "hda/hda_callback.h"
#include "model/db_tag.h"
#include "model/single_vectors.h"
#include "tests/support/firebird_server.h"

namespace {

using namespace orvet::bench;
using namespace orvet::test;

// Sizes the load and also serves as the expected count in both history benches. The summary label
// in main spells the number out as text, so a change here needs one there too.
constexpr int kRows = 1'000'000;
// Firebird's column type codes (ibase.h's names clash with ODBC's).
constexpr short kFbVarying = 448;
// Both codes are compared after clearing bit 0, which Firebird sets on a column that may be null:
// 497 & ~1 gives 496.
constexpr short kFbLong = 496;

// The initialiser runs before main, so the zone is in place before any bench converts a time. The
// bool exists only to carry the call.
const bool kZoneSet = [] {
    setenv("TZ", "Europe/Moscow", 1);
    tzset();
    return true;
}();

// The same catalogue as the SQLite benches', made with Firebird's own loops.
std::string FirebirdCatalogueSql() {
    // Kinds are numbered like channels: channel K of every point has CHANKIND K, and each kind
    // owns kParamsPerKind rows in CHANKINDS under the same ID.
    const std::string points = std::to_string(kPoints), channels = std::to_string(kChannelsPerPoint),
                      params = std::to_string(kParamsPerKind);
    // The two indexes cover the columns that the per-point and per-kind queries filter on. SET
    // TERM moves the terminator to ^ because the block's own statements end in semicolons, and it
    // is put back before the history rows of point 90, channel 1 are appended.
    return "CREATE INDEX CHANNAMES_POINT ON CHANNAMES (ID_POINT);\n"
           "CREATE INDEX CHANKINDS_KIND ON CHANKINDS (ID_CHANKIDS);\n"
           "COMMIT;\nSET TERM ^ ;\n"
           "EXECUTE BLOCK AS DECLARE I INTEGER = 1; DECLARE K INTEGER; BEGIN\n"
           "  WHILE (I <= " +
           points +
           ") DO BEGIN\n"
           "    INSERT INTO POINTNAMES (ID_POINT, NAME) VALUES (:I, 'Точка Т.' || :I);\n"
           "    K = 1; WHILE (K <= " +
           channels +
           ") DO BEGIN\n"
           "      INSERT INTO CHANNAMES (ID_CHAN, ID_POINT, CHANKIND, CHANNAME) VALUES (:K, :I, :K, 'Линия ' "
           "|| :K);\n"
           "      K = K + 1; END\n"
           "    I = I + 1; END\n"
           "  K = 1; WHILE (K <= " +
           channels +
           ") DO BEGIN\n"
           "    I = 1; WHILE (I <= " +
           params +
           ") DO BEGIN\n"
           "      INSERT INTO CHANKINDS (ID_CHANKIDS, NAME) VALUES (:K, 'Параметр.' || :I); I = I + 1; END\n"
           "    K = K + 1; END\n"
           "END^\nSET TERM ; ^\n" +
           FirebirdMinuteRowsSql(90, 1, kRows, "2020-01-01 00:00:00");
}

// Builds the database on the first call and hands out the same one afterwards. It is never
// deleted, so references to it stay good until the process ends. main calls it in the setup step,
// ahead of the benches' own calls.
FirebirdDatabase& Archive() {
    static FirebirdDatabase* archive = [] {
        FirebirdDatabase::Options options;
        options.scripts = {FixturePath("telemetry_schema.sql")};
        options.extraSql = FirebirdCatalogueSql();
        return new FirebirdDatabase(options);
    }();
    return *archive;
}

// ---- the raw libfbclient baseline ---------------------------------------------

void Check(const ISC_STATUS* status, ISC_STATUS failed, const char* what) {
    // Takes the API call's return value as failed and reads the status vector only when that is
    // non-zero. One fb_interpret call yields the first message of the vector, and that is the one
    // thrown.
    if (failed) {
        char text[512];
        const ISC_STATUS* cursor = status;
        fb_interpret(text, sizeof text, &cursor);
        throw std::runtime_error(std::string(what) + ": " + text);
    }
}

// One attachment and a read-committed read-only transaction, as the driver's;
// statements prepared once and run with their parameters bound, as the product's.
class RawFirebird {
public:
    explicit RawFirebird(const std::string& file) {
        // After the version byte each entry is a tag, a length and that many bytes: 6 for the user
        // name, 7 for WIN1251. The counts must follow the text if it changes. The connection
        // character set makes text arrive as CP1251, which is what the iconv descriptor given to
        // TextOf expects.
        const char dpb[] = {isc_dpb_version1,
                            isc_dpb_user_name,
                            6,
                            'S',
                            'Y',
                            'S',
                            'D',
                            'B',
                            'A',
                            isc_dpb_lc_ctype,
                            7,
                            'W',
                            'I',
                            'N',
                            '1',
                            '2',
                            '5',
                            '1'};
        Check(m_status, isc_attach_database(m_status, 0, file.c_str(), &m_db, sizeof dpb, dpb), "attach");
        // With rec_version a read takes the latest committed version of a row even if a newer
        // uncommitted one exists, and nowait reports a lock conflict at once instead of blocking.
        const char tpb[] = {isc_tpb_version3, isc_tpb_read, isc_tpb_read_committed, isc_tpb_rec_version,
                            isc_tpb_nowait};
        Check(m_status, isc_start_transaction(m_status, &m_tr, 1, &m_db, sizeof tpb, tpb), "start");
    }
    // The transaction has to end before the detach, which Firebird refuses while one is active.
    // Statements must be gone by then as well, since their destructor uses this object's status
    // vector; locals declared after the connection are destroyed first.
    ~RawFirebird() {
        isc_commit_transaction(m_status, &m_tr);
        isc_detach_database(m_status, &m_db);
    }
    RawFirebird(const RawFirebird&) = delete;
    RawFirebird& operator=(const RawFirebird&) = delete;

    // A statement prepared once and run again with other integer parameters,
    // bound through an input descriptor as the driver binds them.
    class Statement {
    public:
        // The order matters: prepare describes the output columns, describe_bind the parameters,
        // and only then are the counts and lengths known from which buffers are sized and
        // attached. The 3 passed to prepare is the SQL dialect, and the length 0 means the text is
        // null-terminated.
        Statement(RawFirebird& db, const std::string& sql) : m_db(db) {
            ISC_STATUS* status = m_db.m_status;
            Check(status, isc_dsql_allocate_statement(status, &m_db.m_db, &m_handle), "allocate");
            Check(status, isc_dsql_prepare(status, &m_db.m_tr, &m_handle, 0, sql.c_str(), 3, Out()),
                  "prepare");
            Check(status, isc_dsql_describe_bind(status, &m_handle, 1, In()), "describe bind");
            // sqln is the room in the descriptor and sqld the number needed. When sqld is larger,
            // the entries past sqln do not exist, so the loops below would run off the end of the
            // area.
            if (Out()->sqld > Out()->sqln || In()->sqld > In()->sqln)
                throw std::runtime_error("too many columns");
            // The descriptors keep raw pointers into these vectors, so none of them may be resized
            // once the pointers are set.
            m_buffers.resize(static_cast<std::size_t>(Out()->sqld));
            m_nulls.resize(static_cast<std::size_t>(Out()->sqld));
            for (short i = 0; i < Out()->sqld; ++i) {
                // sqllen of a VARCHAR leaves out its two-byte length prefix, so a column of 64
                // bytes needs 66. Other types simply get two spare bytes.
                m_buffers[i].resize(static_cast<std::size_t>(Out()->sqlvar[i].sqllen) + 2);
                Out()->sqlvar[i].sqldata = m_buffers[i].data();
                Out()->sqlvar[i].sqlind = &m_nulls[i];
            }
            m_params.resize(static_cast<std::size_t>(In()->sqld));
            m_paramNulls.assign(m_params.size(), 0);
            for (short i = 0; i < In()->sqld; ++i) {
                // m_params holds 32-bit integers and Firebird reads them in place, so a parameter
                // of another type would be read with the wrong size or meaning.
                if ((In()->sqlvar[i].sqltype & ~1) != kFbLong) throw std::runtime_error("parameter type");
                In()->sqlvar[i].sqldata = reinterpret_cast<char*>(&m_params[i]);
                In()->sqlvar[i].sqlind = &m_paramNulls[i];
            }
        }
        ~Statement() { isc_dsql_free_statement(m_db.m_status, &m_handle, DSQL_drop); }
        Statement(const Statement&) = delete;
        Statement& operator=(const Statement&) = delete;

        // row(sqlda, nulls) for every row, the columns' buffers filled.
        template <typename Row>
        void Run(const std::vector<ISC_LONG>& params, Row row) {
            if (params.size() != m_params.size()) throw std::runtime_error("parameter count");
            // Copies into the existing elements, whose addresses the input descriptor holds. The
            // count check above keeps the copy inside them.
            std::copy(params.begin(), params.end(), m_params.begin());
            ISC_STATUS* status = m_db.m_status;
            // A statement without parameters, such as the list of points, is executed with no
            // input descriptor.
            XSQLDA* in = m_params.empty() ? nullptr : In();
            Check(status, isc_dsql_execute(status, &m_db.m_tr, &m_handle, 1, in), "execute");
            while (isc_dsql_fetch(status, &m_handle, 1, Out()) == 0) row(Out(), m_nulls);
            // DSQL_close ends the cursor but keeps the statement prepared, so the next Run can
            // execute it again. The destructor's DSQL_drop releases the statement itself.
            isc_dsql_free_statement(status, &m_handle, DSQL_close);
        }

    private:
        // Allocates a descriptor with room for four columns or parameters; the widest query here
        // selects three. The vector's zero fill leaves the remaining fields clear.
        static std::vector<char> Area() {
            std::vector<char> area(XSQLDA_LENGTH(4));
            auto* sqlda = reinterpret_cast<XSQLDA*>(area.data());
            sqlda->version = SQLDA_VERSION1;
            sqlda->sqln = 4;
            return area;
        }
        XSQLDA* Out() { return reinterpret_cast<XSQLDA*>(m_outArea.data()); }
        XSQLDA* In() { return reinterpret_cast<XSQLDA*>(m_inArea.data()); }

        RawFirebird& m_db;
        isc_stmt_handle m_handle = 0;
        std::vector<char> m_outArea = Area(), m_inArea = Area();
        std::vector<std::vector<char>> m_buffers;
        std::vector<short> m_nulls, m_paramNulls;
        std::vector<ISC_LONG> m_params;
    };

    // Prepares and runs sql once.
    template <typename Row>
    void Query(const std::string& sql, const std::vector<ISC_LONG>& params, Row row) {
        // The temporary statement is dropped at the end of this expression, once the last row has
        // been handed over.
        Statement(*this, sql).Run(params, row);
    }

private:
    // Shared by the connection and its statements, and overwritten by each API call, so an error
    // has to be read before the next call.
    ISC_STATUS_ARRAY m_status = {};
    isc_db_handle m_db = 0;
    isc_tr_handle m_tr = 0;
};

// A VARCHAR starts with its actual length in two bytes, while for other types the whole sqllen is
// taken. The result's length comes from the room iconv used: "Линия 1" is 7 bytes in CP1251 and 14
// in UTF-16, so outLeft drops from 1024 to 1010 and 14 / 2 gives 7 characters.
std::u16string TextOf(const XSQLVAR& var, iconv_t cd) {
    short length = var.sqllen;
    const char* bytes = var.sqldata;
    if ((var.sqltype & ~1) == kFbVarying) {
        std::memcpy(&length, bytes, sizeof length);
        bytes += sizeof length;
    }
    char16_t out[512];
    char* in = const_cast<char*>(bytes);
    std::size_t inLeft = static_cast<std::size_t>(length);
    char* to = reinterpret_cast<char*>(out);
    std::size_t outLeft = sizeof out;
    iconv(cd, &in, &inLeft, &to, &outLeft);
    return std::u16string(out, (sizeof out - outLeft) / 2);
}

// Copies four bytes without looking at sqltype, so it suits INTEGER columns only. memcpy avoids
// reading a char buffer through an integer pointer.
LONG LongOf(const XSQLVAR& var) {
    ISC_LONG v = 0;
    std::memcpy(&v, var.sqldata, sizeof v);
    return v;
}

// Attaching, preparing and detaching happen inside the loop and count towards the time; only the
// file name and the converter are set up once.
void BM_RawFirebirdCatalogue(benchmark::State& state) {
    const std::string file = Archive().File().string();
    iconv_t cd = iconv_open("UTF-16LE", "CP1251");
    std::size_t params = 0;
    for (auto _ : state) {
        DBRecord record;
        RawFirebird db(file);
        db.Query("SELECT ID_POINT,NAME FROM POINTNAMES", {},
                 [&](XSQLDA* row, const std::vector<short>& nulls) {
                     if (nulls[0] < 0 || nulls[1] < 0) return;
                     PointRecord& point = record.points.emplace_back();
                     point.id = LongOf(row->sqlvar[0]);
                     SetName(point.name, TextOf(row->sqlvar[1], cd).c_str());
                 });
        RawFirebird::Statement channels(db,
                                        "SELECT ID_CHAN,CHANKIND,CHANNAME FROM CHANNAMES WHERE ID_POINT=?");
        RawFirebird::Statement kinds(db, "SELECT NAME FROM CHANKINDS WHERE ID_CHANKIDS=?");
        // One query for the points, 2,000 for their channels and 2,000 x 4 for the parameters make
        // the 10,001. The points vector no longer grows here, so the references into it hold.
        for (PointRecord& point : record.points) {
            channels.Run({point.id}, [&](XSQLDA* row, const std::vector<short>& nulls) {
                if (nulls[0] < 0 || nulls[1] < 0 || nulls[2] < 0) return;
                ChannelRecord& channel = point.channels.emplace_back();
                channel.id = LongOf(row->sqlvar[0]);
                channel.kind = LongOf(row->sqlvar[1]);
                channel.pointId = point.id;
                SetName(channel.name, TextOf(row->sqlvar[2], cd).c_str());
            });
            // Starts after the channel cursor is closed and point.channels has stopped growing, so
            // the reference to each channel stays valid while its parameters are added.
            for (ChannelRecord& channel : point.channels) {
                kinds.Run({channel.kind}, [&](XSQLDA* row, const std::vector<short>& nulls) {
                    if (nulls[0] < 0) return;
                    ParamRecord& param = channel.params.emplace_back();
                    param.kind = channel.kind;
                    SetName(param.name, TextOf(row->sqlvar[0], cd).c_str());
                });
            }
        }
        params = ParamCount(record);
        benchmark::DoNotOptimize(record.points.data());
    }
    iconv_close(cd);
    state.counters["params"] = static_cast<double>(params);
}

// Uses a fresh record for each pass, so the catalogue is built from nothing as in the raw loop.
// The params counter has the same name in both benches, which lets their sizes be compared.
void BM_DriverCatalogue(benchmark::State& state) {
    FirebirdDatabase& archive = Archive();
    CHeadlessFrame frame;
    std::size_t params = 0;
    for (auto _ : state) {
        DBRecord record;
        SetName(record.name, archive.DsnW().c_str());
        SetName(record.login, u"SYSDBA");
        if (frame.ReadCatalogue(record) != TRUE) state.SkipWithError("ReadCatalogue failed");
        params = ParamCount(record);
        benchmark::DoNotOptimize(record.points.data());
    }
    state.counters["params"] = static_cast<double>(params);
}

// The statement FetchHistory runs, its parameters bound, and the same rows as
// the cache holds them: local FILETIME at the whole second and the value.
void BM_RawFirebirdHistory(benchmark::State& state) {
    const std::string file = Archive().File().string();
    std::size_t rows = 0;
    for (auto _ : state) {
        std::vector<ArchiveSample> samples;
        RawFirebird db(file);
        rows = 0;
        const auto read = [&](XSQLDA* row, const std::vector<short>& nulls) {
            // Counted before the null test, so the check after the loop is about rows fetched, not
            // samples kept.
            ++rows;
            if (nulls[0] < 0 || nulls[1] < 0) return;
            ISC_TIMESTAMP ts{};
            std::memcpy(&ts, row->sqlvar[0].sqldata, sizeof ts);
            struct tm civil {};
            isc_decode_timestamp(&ts, &civil);
            SYSTEMTIME st{};
            // struct tm counts years from 1900 and months from 0, so January 2020 arrives as 120
            // and 0. Milliseconds stay zero, and SystemTimeToFileTime applies no zone, so the
            // stored time remains local.
            st.wYear = static_cast<WORD>(civil.tm_year + 1900);
            st.wMonth = static_cast<WORD>(civil.tm_mon + 1);
            st.wDay = static_cast<WORD>(civil.tm_mday);
            st.wHour = static_cast<WORD>(civil.tm_hour);
            st.wMinute = static_cast<WORD>(civil.tm_min);
            st.wSecond = static_cast<WORD>(civil.tm_sec);
            ArchiveSample& sample = samples.emplace_back();
            SystemTimeToFileTime(&st, &sample.time);
            // The bytes are taken as they are, so VAL must arrive in the same binary form as
            // sample.value.
            std::memcpy(&sample.value, row->sqlvar[1].sqldata, sizeof sample.value);
        };
        db.Query(kRangeQuery, {kHistoryPoint, kHistoryChannel}, read);
        benchmark::DoNotOptimize(samples.data());
    }
    if (rows != kRows) state.SkipWithError("the raw loop did not see every row");
    state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * rows));
}

void BM_DriverFetchHistory(benchmark::State& state) {
    HistoryModel model(Archive().DsnW(), u"SYSDBA");
    CDBRuntime& rt = *model.runtime;
    CDBTag& tag = model.tag;
    rt.m_fetchBlockSamples = 0;  // the whole archive in one fetch, as the raw loop reads it
    DWORD rows = 0;
    {
        // Held across all passes. The cache is declared after the lock, so it is destroyed before
        // the lock is released.
        SharedSectionLock history(rt.csHistory);
        CArchiveCache cache(rt);
        for (auto _ : state) {
            state.PauseTiming();
            // Swapping with an empty vector gives the memory back, which clear() would not, so
            // each fetch grows its storage from nothing. The pause keeps that release out of the
            // time.
            std::vector<ArchiveSample>().swap(cache.m_Samples);
            state.ResumeTiming();
            rows = cache.FetchHistory(&tag, ArchiveWindow{});
        }
        std::vector<ArchiveSample>().swap(cache.m_Samples);
    }
    if (rows != static_cast<DWORD>(kRows)) {
        const std::string why =
            "FetchHistory returned " + std::to_string(rows) + " of " + std::to_string(kRows) + " rows";
        state.SkipWithError(why.c_str());
    }
    state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * rows));
}

BENCHMARK(BM_RawFirebirdCatalogue)->Apply(Repeated)->Unit(benchmark::kMillisecond)->MinTime(1.0);
BENCHMARK(BM_DriverCatalogue)->Apply(Repeated)->Unit(benchmark::kMillisecond)->MinTime(1.0);
BENCHMARK(BM_RawFirebirdHistory)->Apply(Repeated)->Unit(benchmark::kMillisecond)->MinTime(1.0);
BENCHMARK(BM_DriverFetchHistory)->Apply(Repeated)->Unit(benchmark::kMillisecond)->MinTime(1.0);

// The ratio is raw over ours: 800 ms raw against 1,000 ms through the driver prints 0.80. Unless
// both times are positive nothing is printed, which also rules out a division by zero.
void PrintRawShare(const RatioReporter& reporter, const char* ours, const char* raw, const char* label) {
    const double a = reporter.Seconds(ours), b = reporter.Seconds(raw);
    if (a <= 0 || b <= 0) return;
    std::printf("%s: %.2f of libfbclient's speed (%.1f ms through the driver, %.1f ms raw)\n", label, b / a,
                a * 1e3, b * 1e3);
}

}  // namespace

int main(int argc, char** argv) {
    return RunBenchmarks(
        argc, argv, [] { Archive(); },
        [](const RatioReporter& reporter) {
            // The names must match the functions registered with BENCHMARK, as the reporter looks
            // the times up by them.
            PrintRawShare(reporter, "BM_DriverCatalogue", "BM_RawFirebirdCatalogue", "catalogue read");
            PrintRawShare(reporter, "BM_DriverFetchHistory", "BM_RawFirebirdHistory",
                          "history fetch of 1,000,000 rows");
        });
}
