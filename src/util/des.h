#pragma once

// DES in ECB mode for the encrypted tone-set files. The key must be exactly 8
// bytes; the data a multiple of 8 bytes (no padding is added or removed).

#include <stdexcept>
#include <string>
#include <string_view>

namespace hk::util {

class DesError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

std::string des_ecb_encrypt(std::string_view key, std::string_view data);
std::string des_ecb_decrypt(std::string_view key, std::string_view data);

}  // namespace hk::util
