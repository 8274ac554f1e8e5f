// Shared by the model-management tests: request bodies, calls through the
// command port, answers, MD5 digests and waits.
#pragma once

#include <openssl/evp.h>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include "ai/ai_model_manage.h"
#include "ai/ai_port.h"

namespace amm_test {

using Bytes = std::vector<uint8_t>;

inline constexpr const char* kMd5 = "0123456789abcdef0123456789abcdef";

// The negotiation body: types, three texts, 32 MD5 characters, u64 size.
inline Bytes negotiation(uint8_t task_type, uint8_t load_type, const std::string& version, const std::string& name,
                  const std::string& password, const std::string& md5, uint64_t size) {
    Bytes b{task_type, load_type};
    for (const std::string* s : {&version, &name, &password}) {
        b.insert(b.end(), s->begin(), s->end());
        b.push_back(0);
    }
    std::string m = md5;
    m.resize(32, '\0');
    b.insert(b.end(), m.begin(), m.end());
    for (int i = 0; i < 8; ++i) b.push_back(static_cast<uint8_t>(size >> (8 * i)));
    return b;
}

struct Answer {
    int result = -1;
    Bytes data;
};

inline Answer call(uint8_t op, uint16_t id, const Bytes& body) {
    uint8_t* out = nullptr;
    uint32_t n = 0;
    Answer a;
    a.result = apt_model_manage_callback(op, id, body.data(), static_cast<uint32_t>(body.size()), &out, &n);
    if (out != nullptr) {
        a.data.assign(out, out + n);
        std::free(out);
    }
    return a;
}

inline uint16_t u16(const Bytes& b, size_t at) { return static_cast<uint16_t>(b[at] | b[at + 1] << 8); }

inline Bytes piece(uint16_t seq, const std::string& bytes) {
    Bytes b{static_cast<uint8_t>(seq & 0xFF), static_cast<uint8_t>(seq >> 8)};
    b.insert(b.end(), bytes.begin(), bytes.end());
    return b;
}

inline std::string slurp(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

inline bool wait_until(const std::function<bool()>& pred, double seconds) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
    while (!pred()) {
        if (std::chrono::steady_clock::now() >= end) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
}

// The worker's answer {2, id, status}.
inline Bytes stop_answer(uint16_t id, uint8_t status) {
    return Bytes{2, static_cast<uint8_t>(id & 0xFF), static_cast<uint8_t>(id >> 8), status};
}

// MD5 of bytes as 32 lower-case hexadecimal characters.
inline std::string md5_hex(const std::string& bytes) {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    EVP_Digest(bytes.data(), bytes.size(), digest, &len, EVP_md5(), nullptr);
    static const char* hex = "0123456789abcdef";
    std::string out;
    for (unsigned int i = 0; i < len; ++i) {
        out.push_back(hex[digest[i] >> 4]);
        out.push_back(hex[digest[i] & 15]);
    }
    return out;
}

}  // namespace amm_test
