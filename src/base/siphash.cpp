/*
 * Computes a keyed 64-bit hash of bytes that arrive in pieces. Updating packs them into a pending
 * word and mixes each full group of eight into four state words. Finishing works on a copy of that
 * state, so more bytes may be added afterwards.
 */
#include "base/siphash.hpp"

#include <bit>

namespace tavrin_vazi_lib {

namespace {

struct State {
    std::uint64_t v0, v1, v2, v3;

    void round()
    {
        v0 += v1;
        v1 = std::rotl(v1, 13);
        v1 ^= v0;
        v0 = std::rotl(v0, 32);
        v2 += v3;
        v3 = std::rotl(v3, 16);
        v3 ^= v2;
        v0 += v3;
        v3 = std::rotl(v3, 21);
        v3 ^= v0;
        v2 += v1;
        v1 = std::rotl(v1, 17);
        v1 ^= v2;
        v2 = std::rotl(v2, 32);
    }
};

}

SipHash13::SipHash13(std::uint64_t key0, std::uint64_t key1)
    : m_v0(key0 ^ 0x736f6d6570736575ULL)
    , m_v1(key1 ^ 0x646f72616e646f6dULL)
    , m_v2(key0 ^ 0x6c7967656e657261ULL)
    , m_v3(key1 ^ 0x7465646279746573ULL)
{
}

void SipHash13::compress(std::uint64_t word)
{
    State s { m_v0, m_v1, m_v2, m_v3 };
    s.v3 ^= word;
    s.round();
    s.v0 ^= word;
    m_v0 = s.v0;
    m_v1 = s.v1;
    m_v2 = s.v2;
    m_v3 = s.v3;
}

void SipHash13::update(std::string_view bytes)
{
    m_total += bytes.size();
    for (unsigned char byte : bytes) {
        // The first byte takes the lowest bits: after "abc" the tail is 0x636261 with three bytes
        // pending.
        m_tail |= static_cast<std::uint64_t>(byte) << (8 * m_tail_length);
        if (++m_tail_length == 8) {
            compress(m_tail);
            m_tail = 0;
            m_tail_length = 0;
        }
    }
}

std::uint64_t SipHash13::finish() const
{
    State s { m_v0, m_v1, m_v2, m_v3 };
    // At most seven bytes are pending, so the top byte is free for the length modulo 256.
    std::uint64_t last = m_tail | (m_total << 56);
    s.v3 ^= last;
    s.round();
    s.v0 ^= last;
    s.v2 ^= 0xff;
    s.round();
    s.round();
    s.round();
    return s.v0 ^ s.v1 ^ s.v2 ^ s.v3;
}

}
