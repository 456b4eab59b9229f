/*
 * Checks the DES ECB helpers on a known single-block vector in both directions. It then
 * round-trips a text padded with ';' to 32 bytes, four 8-byte blocks. It also expects DesError for
 * a 7-byte key and for input whose length is not a multiple of 8.
 */
#include "util/des.h"

#include <gtest/gtest.h>

namespace hk::util {
namespace {

TEST(Des, KnownVectorAndRoundTrip) {
    // Classic test vector: key 133457799BBCDFF1, plain 0123456789ABCDEF.
    std::string key("\x13\x34\x57\x79\x9B\xBC\xDF\xF1", 8);
    std::string plain("\x01\x23\x45\x67\x89\xAB\xCD\xEF", 8);
    std::string cipher = des_ecb_encrypt(key, plain);
    EXPECT_EQ(cipher, std::string("\x85\xE8\x13\x54\x0F\x0A\xB4\x05", 8));
    EXPECT_EQ(des_ecb_decrypt(key, cipher), plain);
    std::string text = "[Tone1]\ndescription = A\n;;;;;;;";
    text.resize(32, ';');
    EXPECT_EQ(des_ecb_decrypt("abcdefgh", des_ecb_encrypt("abcdefgh", text)), text);
}

TEST(Des, RefusesBadKeyAndLength) {
    EXPECT_THROW(des_ecb_encrypt("1234567", "12345678"), DesError);
    EXPECT_THROW(des_ecb_decrypt("12345678", "123456789"), DesError);
}

}  // namespace
}  // namespace hk::util
