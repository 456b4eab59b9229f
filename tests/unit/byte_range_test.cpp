/*
 * Checks parse_byte_range on single Range headers against a 10-byte file whose last index is 9.
 * Partial ranges are inclusive and clamped to 9, and a suffix such as -3 takes the final three
 * bytes, 7 to 9. Starts at or past the size are Unsatisfiable, and reversed, multi-range,
 * non-bytes or malformed headers fall back to Whole.
 */
#include "web/file_sender.h"

#include <gtest/gtest.h>

namespace hk::web {
namespace {

TEST(ByteRange, SingleRangesAgainstAFileOfTenBytes) {
    using K = ByteRange::Kind;
    struct Case {
        const char* header;
        K kind;
        std::uint64_t first, last;
    } cases[] = {
        {"bytes=0-4", K::Partial, 0, 4},
        {"bytes=2-", K::Partial, 2, 9},
        {"bytes=0-", K::Partial, 0, 9},
        {"bytes=5-100", K::Partial, 5, 9},
        {"bytes=-3", K::Partial, 7, 9},
        {"bytes=-30", K::Partial, 0, 9},
        {" bytes=9-9 ", K::Partial, 9, 9},
        {"bytes=10-", K::Unsatisfiable, 0, 0},
        {"bytes=10-20", K::Unsatisfiable, 0, 0},
        {"bytes=-0", K::Unsatisfiable, 0, 0},
        {"bytes=4-2", K::Whole, 0, 0},
        {"bytes=0-1,3-4", K::Whole, 0, 0},
        {"items=0-1", K::Whole, 0, 0},
        {"bytes=a-b", K::Whole, 0, 0},
        {"bytes=", K::Whole, 0, 0},
        {"bytes=-", K::Whole, 0, 0},
    };
    for (const auto& c : cases) {
        ByteRange r = parse_byte_range(c.header, 10);
        EXPECT_EQ(r.kind, c.kind) << c.header;
        if (c.kind == K::Partial) {
            EXPECT_EQ(r.first, c.first) << c.header;
            EXPECT_EQ(r.last, c.last) << c.header;
        }
    }
    // With an empty file even an open range from 0 has nothing to serve, so it is Unsatisfiable.
    EXPECT_EQ(parse_byte_range("bytes=0-", 0).kind, K::Unsatisfiable);
}

}  // namespace
}  // namespace hk::web
