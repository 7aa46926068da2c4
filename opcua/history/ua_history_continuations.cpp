/*
 * Keeps unfinished history reads in a table and names each by a point made of its place's index
 * and a number. Keep reuses a freed place before it grows the table; Take and Release both find
 * the place through Find and give it back through Free. Because the number must match as well as
 * the index, a spent point finds nothing even when its place holds another read.
 */
#include "opcua/history/ua_history_continuations.h"

#include <utility>

namespace opcua {

namespace {

constexpr std::size_t kPointBytes = 8;

// Low byte first whatever the machine's byte order: 258 goes out as 2, 1, 0, 0, and GetUInt32
// reads it back the same way.
void PutUInt32(ByteString& out, std::uint32_t v) {
    for (int i = 0; i < 4; ++i) out.push_back(static_cast<char>(v >> (8 * i)));
}

std::uint32_t GetUInt32(std::string_view in) {
    std::uint32_t v = 0;
    // Without the unsigned cast a byte of 0x80 or more could sign-extend into the higher bits.
    for (int i = 0; i < 4; ++i) v |= std::uint32_t{static_cast<unsigned char>(in[i])} << (8 * i);
    return v;
}

}  // namespace

HistoryDetailsKind HistoryReadState::Kind() const {
    // The cases follow the order of the alternatives in the variant, so the two must change
    // together.
    switch (read.index()) {
        case 0:
            return HistoryDetailsKind::Raw;
        case 1:
            return HistoryDetailsKind::AtTime;
        default:
            return HistoryDetailsKind::Processed;
    }
}

bool HistoryReadState::Done() const {
    if (const auto* raw = std::get_if<RawRead>(&read)) return raw->cursor.Done();
    if (const auto* atTime = std::get_if<AtTimeRead>(&read)) return atTime->cursor.Done();
    const auto& processed = std::get<ProcessedRead>(read);
    return processed.cursor.Done(processed.plan);
}

ByteString HistoryContinuations::Keep(HistoryReadState&& state) {
    if (m_size >= m_capacity) return {};
    std::uint32_t index = 0;
    if (!m_free.empty()) {
        index = m_free.back();
        m_free.pop_back();
    } else {
        index = static_cast<std::uint32_t>(m_places.size());
        m_places.emplace_back();
    }
    if (++m_lastNumber == 0) ++m_lastNumber;  // 0 marks a free place
    Place& place = m_places[index];
    place.number = m_lastNumber;
    place.state.emplace(std::move(state));
    ++m_size;
    ByteString point;
    point.reserve(kPointBytes);
    PutUInt32(point, index);
    PutUInt32(point, place.number);
    return point;
}

HistoryContinuations::Place* HistoryContinuations::Find(std::string_view point) {
    if (point.size() != kPointBytes) return nullptr;
    const std::uint32_t index = GetUInt32(point), number = GetUInt32(point.substr(4));
    if (index >= m_places.size() || number == 0 || m_places[index].number != number) return nullptr;
    return &m_places[index];
}

void HistoryContinuations::Free(Place& place) {
    place.number = 0;
    place.state.reset();
    --m_size;
    // A large read paged to its end leaves no table behind.
    if (m_size == 0) return Clear();
    // The index comes from the address, so `place` must be an element of m_places.
    m_free.push_back(static_cast<std::uint32_t>(&place - m_places.data()));
}

std::optional<HistoryReadState> HistoryContinuations::Take(std::string_view point, DWORD hItem,
                                                           HistoryDetailsKind kind) {
    Place* place = Find(point);
    if (!place || place->state->hItem != hItem || place->state->Kind() != kind) return std::nullopt;
    // Moved out before Free, which drops the whole table when this was the last read and leaves
    // `place` dangling.
    std::optional<HistoryReadState> state = std::move(place->state);
    Free(*place);
    return state;
}

bool HistoryContinuations::Release(std::string_view point) {
    Place* place = Find(point);
    if (!place) return false;
    Free(*place);
    return true;
}

void HistoryContinuations::Clear() {
    // Swapping releases the memory, which clear() need not do. m_lastNumber runs on, so points
    // given before do not match the reads kept next.
    std::vector<Place>().swap(m_places);
    std::vector<std::uint32_t>().swap(m_free);
    m_size = 0;
}

}  // namespace opcua
