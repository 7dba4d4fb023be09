#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace tavrin_vazi_lib {

/// SipHash-1-3 (one compression round, three finalisation rounds), fed in pieces: the
/// result depends only on the bytes, not on how they were split.
class SipHash13 {
public:
    explicit SipHash13(std::uint64_t key0 = 0, std::uint64_t key1 = 0);

    void update(std::string_view bytes);
    std::uint64_t finish() const;

private:
    void compress(std::uint64_t word);

    std::uint64_t m_v0, m_v1, m_v2, m_v3;
    std::uint64_t m_tail = 0;
    std::size_t m_tail_length = 0;
    std::uint64_t m_total = 0;
};

}
