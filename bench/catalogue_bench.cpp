// Reading a large catalogue (2,000 points x 4 channels x 4 parameters, 10,001
// queries) through ReadCatalogue, beside two raw unixODBC loops that run the
// same queries over one connection and fill the same records, in the same run:
// one that prepares each query once with bound parameters and columns (the
// form ReadCatalogue uses, and the baseline it is held to) and one that runs
// each query text anew with SQLExecDirect. Prints the ratios at the end.
#include <benchmark/benchmark.h>

#include <cstdio>

#include "app/headless_frame.h"
#include "bench/support/bench_main.h"
#include "bench/support/large_catalogue.h"
#include "bench/support/raw_odbc.h"

namespace {

using namespace orvet::bench;
using namespace orvet::test;

void BM_ReadCatalogue(benchmark::State& state) {
    SqliteDataSource& source = LargeCatalogue();
    CHeadlessFrame frame;
    std::size_t params = 0;
    for (auto _ : state) {
        DBRecord record;
        SetName(record.name, source.DsnW().c_str());
        if (frame.ReadCatalogue(record) != TRUE) state.SkipWithError("ReadCatalogue failed");
        params = ParamCount(record);
        benchmark::DoNotOptimize(record.points.data());
    }
    state.counters["params"] = static_cast<double>(params);
}

void BM_RawOdbcCatalogue(benchmark::State& state) {
    SqliteDataSource& source = LargeCatalogue();
    std::size_t params = 0;
    for (auto _ : state) {
        DBRecord record;
        RawConnection db(source.Dsn());
        db.Query("SELECT ID_POINT,NAME FROM POINTNAMES", [&] {
            PointRecord& point = record.points.emplace_back();
            point.id = db.Long(1);
            db.Name(2, point.name);
        });
        for (PointRecord& point : record.points) {
            db.Query(
                "SELECT ID_CHAN,CHANKIND,CHANNAME FROM CHANNAMES WHERE ID_POINT=" + std::to_string(point.id),
                [&] {
                    ChannelRecord& channel = point.channels.emplace_back();
                    channel.id = db.Long(1);
                    channel.kind = db.Long(2);
                    channel.pointId = point.id;
                    db.Name(3, channel.name);
                });
            for (ChannelRecord& channel : point.channels) {
                db.Query("SELECT NAME FROM CHANKINDS WHERE ID_CHANKIDS=" + std::to_string(channel.kind), [&] {
                    ParamRecord& param = channel.params.emplace_back();
                    param.kind = channel.kind;
                    db.Name(1, param.name);
                });
            }
        }
        params = ParamCount(record);
        benchmark::DoNotOptimize(record.points.data());
    }
    state.counters["params"] = static_cast<double>(params);
}

// The same queries as the best a raw loop can do: each prepared once with its id
// bound, columns bound, one row array per fetch, names converted by the driver.
class RawPreparedQuery {
public:
    // sql has one "?" for the id, or none when withId is false.
    RawPreparedQuery(RawConnection& db, const char* sql, bool withId = true) {
        Check(SQLAllocHandle(SQL_HANDLE_STMT, db.Handle(), &m_stmt), "stmt");
        Check(SQLPrepare(m_stmt, (SQLCHAR*)sql, SQL_NTS), "prepare");
        if (withId)
            Check(SQLBindParameter(m_stmt, 1, SQL_PARAM_INPUT, SQL_C_SLONG, SQL_INTEGER, 0, 0, &m_id, 0,
                                   nullptr),
                  "parameter");
    }
    ~RawPreparedQuery() { SQLFreeHandle(SQL_HANDLE_STMT, m_stmt); }
    RawPreparedQuery(const RawPreparedQuery&) = delete;
    RawPreparedQuery& operator=(const RawPreparedQuery&) = delete;

    SQLHSTMT Statement() const { return m_stmt; }

    // Runs with the id and calls row() once per row; bind() binds
    // the columns after the first run.
    template <typename Binding, typename Row>
    void Run(LONG id, Binding bind, Row row) {
        m_id = id;
        Check(SQLExecute(m_stmt), "execute");
        if (!m_bound) bind();
        m_bound = true;
        while (SQLFetch(m_stmt) == SQL_SUCCESS) row();
        SQLCloseCursor(m_stmt);
    }

private:
    SQLHSTMT m_stmt = SQL_NULL_HSTMT;
    SQLINTEGER m_id = 0;
    bool m_bound = false;
};

void BM_RawPreparedCatalogue(benchmark::State& state) {
    SqliteDataSource& source = LargeCatalogue();
    std::size_t params = 0;
    for (auto _ : state) {
        DBRecord record;
        RawConnection db(source.Dsn());
        RawPreparedQuery points(db, "SELECT ID_POINT,NAME FROM POINTNAMES", false);
        RawPreparedQuery channels(db, "SELECT ID_CHAN,CHANKIND,CHANNAME FROM CHANNAMES WHERE ID_POINT=?");
        RawPreparedQuery kinds(db, "SELECT NAME FROM CHANKINDS WHERE ID_CHANKIDS=?");
        SQLINTEGER id = 0, kind = 0;
        NameBuffer name{};
        SQLLEN idIndicator = 0, kindIndicator = 0, nameIndicator = 0;
        auto bindIdName = [&](SQLHSTMT st) {
            SQLBindCol(st, 1, SQL_C_SLONG, &id, sizeof id, &idIndicator);
            SQLBindCol(st, 2, SQL_C_WCHAR, name, sizeof name, &nameIndicator);
        };
        points.Run(
            0, [&] { bindIdName(points.Statement()); },
            [&] {
                PointRecord& point = record.points.emplace_back();
                point.id = id;
                SetName(point.name, name);
            });
        for (PointRecord& point : record.points) {
            channels.Run(
                point.id,
                [&] {
                    SQLBindCol(channels.Statement(), 1, SQL_C_SLONG, &id, sizeof id, &idIndicator);
                    SQLBindCol(channels.Statement(), 2, SQL_C_SLONG, &kind, sizeof kind, &kindIndicator);
                    SQLBindCol(channels.Statement(), 3, SQL_C_WCHAR, name, sizeof name, &nameIndicator);
                },
                [&] {
                    ChannelRecord& channel = point.channels.emplace_back();
                    channel.id = id;
                    channel.kind = kind;
                    channel.pointId = point.id;
                    SetName(channel.name, name);
                });
            for (ChannelRecord& channel : point.channels) {
                kinds.Run(
                    channel.kind,
                    [&] { SQLBindCol(kinds.Statement(), 1, SQL_C_WCHAR, name, sizeof name, &nameIndicator); },
                    [&] {
                        ParamRecord& param = channel.params.emplace_back();
                        param.kind = channel.kind;
                        SetName(param.name, name);
                    });
            }
        }
        params = ParamCount(record);
        benchmark::DoNotOptimize(record.points.data());
    }
    state.counters["params"] = static_cast<double>(params);
}

BENCHMARK(BM_ReadCatalogue)->Apply(Repeated)->Unit(benchmark::kMillisecond)->MinTime(1.0);
BENCHMARK(BM_RawOdbcCatalogue)->Apply(Repeated)->Unit(benchmark::kMillisecond)->MinTime(1.0);
BENCHMARK(BM_RawPreparedCatalogue)->Apply(Repeated)->Unit(benchmark::kMillisecond)->MinTime(1.0);

}  // namespace

int main(int argc, char** argv) {
    return RunBenchmarks(argc, argv, [](const RatioReporter& reporter) {
        std::printf("(%d points, %d queries)\n", kPoints, kCatalogueQueries);
        reporter.PrintRatio("BM_ReadCatalogue", "BM_RawPreparedCatalogue",
                            "ReadCatalogue / raw loop of prepared statements");
        reporter.PrintRatio("BM_ReadCatalogue", "BM_RawOdbcCatalogue",
                            "ReadCatalogue / raw loop of SQLExecDirect");
    });
}
