// Bytes of a secret (a decrypted password): moved, never copied, and wiped
// when dropped.
#pragma once

#include <cstdint>
#include <string_view>
#include <utility>
#include <vector>

#include "opcua/security/crypto.h"

namespace opcua::security {

class Secret {
public:
    Secret() = default;
    explicit Secret(Bytes bytes) : m_bytes(std::move(bytes)) {}
    ~Secret() { Clear(); }
    Secret(const Secret&) = delete;
    Secret& operator=(const Secret&) = delete;
    // The source is emptied explicitly, so that Empty() holds for it afterwards.
    Secret(Secret&& other) noexcept : m_bytes(std::move(other.m_bytes)) { other.m_bytes.clear(); }
    Secret& operator=(Secret&& other) noexcept {
        if (this != &other) {
            // Wiped first, because the move assignment would release the old buffer with the
            // secret still in it.
            Clear();
            m_bytes = std::move(other.m_bytes);
            other.m_bytes.clear();
        }
        return *this;
    }

    // Points into the secret's own buffer: not to be used after Clear, a move or destruction.
    std::string_view View() const { return {reinterpret_cast<const char*>(m_bytes.data()), m_bytes.size()}; }
    bool Empty() const { return m_bytes.empty(); }
    void Clear() {
        // Covers the capacity, not just the size, as spare room may hold bytes from before the
        // vector shrank.
        Wipe(m_bytes.data(), m_bytes.capacity());
        m_bytes.clear();
    }

private:
    Bytes m_bytes;
};

}  // namespace opcua::security
