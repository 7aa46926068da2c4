#include <cstring>

#include "drivers/firebird/driver.h"

namespace orvet::firebird {

namespace {

constexpr char kPrefix[] = "[Orvet][Firebird] ";

// Error codes whose SQLSTATE the application tells apart; the rest take the
// one Firebird gives.
struct StateOfCode {
    ISC_STATUS code;
    const char* sqlState;
};
constexpr StateOfCode kStates[] = {
    {isc_login, "28000"},           {isc_dsql_relation_err, "42S02"},
    {isc_read_only_trans, "25006"}, {isc_network_error, "08S01"},
    {isc_net_read_err, "08S01"},    {isc_net_write_err, "08S01"},
    {isc_conn_lost, "08S01"},       {isc_shutdown, "08S01"},
    {isc_att_shutdown, "08S01"},    {isc_lost_db_connection, "08S01"},
};

}  // namespace

void Diagnostics::Add(std::string_view sqlState, std::string message, SQLINTEGER native) {
    m_records.push_back(DiagRecord{std::string(sqlState), native, kPrefix + std::move(message)});
}

std::string SqlStateOfStatus(const ISC_STATUS* status) {
    const ISC_STATUS code = status[0] == isc_arg_gds ? status[1] : 0;
    for (const StateOfCode& s : kStates) {
        if (s.code == code) return s.sqlState;
    }
    char state[6] = {};
    fb_sqlstate(state, status);
    if (state[0] == '\0' || std::strcmp(state, "00000") == 0) return "HY000";
    // Firebird's syntax errors are 42000 and 42S22-like states already; its
    // "unknown" HY000 family stays as it is.
    return state;
}

void Diagnostics::AddStatus(const ISC_STATUS* status, std::string_view sqlState) {
    const std::string state = sqlState.empty() ? SqlStateOfStatus(status) : std::string(sqlState);
    const auto native = static_cast<SQLINTEGER>(status[0] == isc_arg_gds ? status[1] : 0);
    // One record for the whole vector: Firebird's lines belong together.
    std::string message;
    char line[1024];
    const ISC_STATUS* cursor = status;
    while (fb_interpret(line, sizeof line, &cursor) > 0) {
        if (!message.empty()) message += "; ";
        message += line;
    }
    if (message.empty()) message = "Firebird reported an error without a message";
    Add(state, std::move(message), native);
}

}  // namespace orvet::firebird
