#include "encrypt/encryptfile.h"

#include <dirent.h>
#include <fcntl.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <climits>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <mutex>
#include <new>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "log/log.h"
#include "misc/storage/storage.h"

namespace fs = std::filesystem;

namespace {

constexpr const char* kRawLogDir = "/app/log/raw_log";
constexpr const char* kEncLogDir = "/run/log/enc_log";
constexpr const char* kKeyFile = "/app/cfg/keys/log.key";
constexpr const char* kCardLogDir = "/mnt/log";
// Beside /mnt/log on the card: the new copy is built here and swapped in.
constexpr const char* kCardLogNew = "/mnt/log.new";
constexpr const char* kCardLogOld = "/mnt/log.old";
constexpr int kKeyLen = 32;
constexpr int kIvLen = 16;
constexpr int kNameBuf = 1024;
constexpr auto kPeriod = std::chrono::seconds(30);

// The AES-256 key from the key setting; null while none is loaded.
unsigned char key_buf[kKeyLen];
const unsigned char* key = nullptr;

std::atomic<int> encrypt_run{0};
std::thread encrypt_thread;
std::mutex sleep_lock;
std::condition_variable sleep_cv;

// Exit handlers run in the reverse order of their registration. This one
// is registered after OpenSSL has registered its own clean-up, so at exit
// the thread is stopped and joined (its pass finished: a copy is never left
// half-written) before OpenSSL frees its state, and before the thread
// object itself goes with the static objects (a joinable one would abort
// the program).
void stop_at_exit() { deinit_encrypt(); }

void register_exit_stop() {
    static const bool registered = [] {
        // OpenSSL registers its clean-up on the first initialisation that
        // asks for something not yet done; a call without options returns at
        // once and registers nothing, which would leave the clean-up to the
        // thread's first cipher call, after this handler. The cipher tables
        // are what the thread uses anyway.
        OPENSSL_init_crypto(OPENSSL_INIT_ADD_ALL_CIPHERS, nullptr);
        return std::atexit(stop_at_exit) == 0;
    }();
    (void)registered;
}

using cipher_ctx = std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)>;

// The three calls of one AES-256-CBC pass in either direction, with the
// message logged when each fails.
struct cipher_steps {
    int (*init)(EVP_CIPHER_CTX*, const EVP_CIPHER*, ENGINE*, const unsigned char*, const unsigned char*);
    int (*update)(EVP_CIPHER_CTX*, unsigned char*, int*, const unsigned char*, int);
    int (*final)(EVP_CIPHER_CTX*, unsigned char*, int*);
    const char* init_error;
    const char* update_error;
    const char* final_error;
};

int cipher_pass(const cipher_steps& steps, const unsigned char* in, int length, const unsigned char* key,
                const unsigned char* iv, unsigned char* output, int* output_length) {
    cipher_ctx ctx(EVP_CIPHER_CTX_new(), EVP_CIPHER_CTX_free);
    if (!ctx) {
        SYS_LOGE("EVP_CIPHER_CTX_new error!");
        return -1;
    }
    if (steps.init(ctx.get(), EVP_aes_256_cbc(), nullptr, key, iv) != 1) {
        SYS_LOGE("%s", steps.init_error);
        return -1;
    }
    int len = 0;
    if (steps.update(ctx.get(), output, &len, in, length) != 1) {
        SYS_LOGE("%s", steps.update_error);
        return -1;
    }
    int total = len;
    if (steps.final(ctx.get(), output + len, &len) != 1) {
        SYS_LOGE("%s", steps.final_error);
        return -1;
    }
    *output_length = total + len;
    return 0;
}

// Writes data into a file on the card as cp does: created with 0644 under the
// mount's umask and no later chmod, which a FAT mount refuses.
bool copy_plain(const fs::path& from, const fs::path& to) {
    int in = open(from.c_str(), O_RDONLY | O_CLOEXEC);
    if (in < 0) return false;
    int out = open(to.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (out < 0) {
        close(in);
        return false;
    }
    bool ok = true;
    char buf[65536];
    for (;;) {
        ssize_t n = read(in, buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) ok = false;
        if (n <= 0) break;
        for (ssize_t done = 0; done < n;) {
            ssize_t w = write(out, buf + done, static_cast<size_t>(n - done));
            if (w < 0 && errno == EINTR) continue;
            if (w <= 0) {
                ok = false;
                break;
            }
            done += w;
        }
        if (!ok) break;
    }
    if (ok && fdatasync(out) != 0) ok = false;
    if (close(out) != 0) ok = false;
    close(in);
    return ok;
}


// The temporary file of an output: in the folder above the output's folder
// (for /run/log/enc_log/ai.enc: /run/log/.ai.enc.tmp), so that a half-made
// file never appears in the folder that is copied to the card.
fs::path temp_path_for(const fs::path& output) {
    fs::path dir = output.parent_path().parent_path();
    if (dir.empty()) dir = ".";
    return dir / ("." + output.filename().string() + ".tmp");
}

}  // namespace

int encrypt_key_load(void) {
    key = nullptr;
    OPENSSL_cleanse(key_buf, sizeof key_buf);
    std::ifstream in(kKeyFile, std::ios::binary);
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (!text.empty() && text.back() == '\n') text.pop_back();
    if (!in.is_open() || text.size() != kKeyLen) {
        SYS_LOGW("log key %s missing or not %d bytes: no encrypted log copies", kKeyFile, kKeyLen);
        OPENSSL_cleanse(text.data(), text.size());
        return -1;
    }
    std::memcpy(key_buf, text.data(), kKeyLen);
    OPENSSL_cleanse(text.data(), text.size());
    key = key_buf;
    return 0;
}

int encrypt(const unsigned char* plain, int length, const unsigned char* key, const unsigned char* iv,
            unsigned char* output, int* output_length) {
    static const cipher_steps steps{EVP_EncryptInit_ex, EVP_EncryptUpdate, EVP_EncryptFinal_ex,
                                    "EVP_EncryptInit_ex error!", "EVP_EncryptUpdate error!",
                                    "EVP_EncryptFinal_ex error!"};
    return cipher_pass(steps, plain, length, key, iv, output, output_length);
}

int decrypt(const unsigned char* cipher, int length, const unsigned char* key, const unsigned char* iv,
            unsigned char* output, int* output_length) {
    static const cipher_steps steps{EVP_DecryptInit_ex, EVP_DecryptUpdate, EVP_DecryptFinal_ex,
                                    "EVP_DecryptInit_ex error!", "EVP_DecryptUpdate error!",
                                    "EVP_DecryptFinal_ex error!"};
    return cipher_pass(steps, cipher, length, key, iv, output, output_length);
}

int encrypt_file_func(const char* input, const char* output) {
    if (key == nullptr) {
        SYS_LOGI("Key length must be %d bytes.", kKeyLen);
        return -1;
    }
    // Regular files only; O_NONBLOCK keeps a FIFO from holding the thread.
    FILE* in = nullptr;
    struct stat st{};
    int fd = open(input, O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd >= 0 && fstat(fd, &st) == 0 && S_ISREG(st.st_mode)) in = fdopen(fd, "rb");
    if (in == nullptr) {
        if (fd >= 0) close(fd);
        SYS_LOGI("Error opening input file.");
        return -1;
    }
    std::vector<unsigned char> plain;
    std::vector<unsigned char> cipher;
    try {
        if (st.st_size > INT_MAX - 2 * kIvLen) throw std::bad_alloc();
        plain.resize(static_cast<size_t>(st.st_size));
    } catch (const std::bad_alloc&) {
        std::fclose(in);
        SYS_LOGI("Memory allocation error.");
        return -1;
    }
    // A file that shrank since the size was taken (rotation) gives fewer
    // bytes: exactly those read are encrypted.
    size_t got = std::fread(plain.data(), 1, plain.size(), in);
    std::fclose(in);
    plain.resize(got);

    unsigned char iv[kIvLen];
    if (RAND_bytes(iv, kIvLen) != 1) {
        SYS_LOGI("Error generating IV.");
        return -1;
    }
    try {
        cipher.resize(got + kIvLen);
    } catch (const std::bad_alloc&) {
        SYS_LOGI("Memory allocation error.");
        return -1;
    }
    int cipher_len = 0;
    if (encrypt(plain.data(), static_cast<int>(got), key, iv, cipher.data(), &cipher_len) != 0) return -1;

    // The previous copy stays until the new one is complete.
    const fs::path tmp = temp_path_for(output);
    FILE* out = std::fopen(tmp.c_str(), "wbe");
    if (out == nullptr) {
        SYS_LOGI("Error opening output file.");
        return -1;
    }
    bool ok = std::fwrite(iv, 1, kIvLen, out) == kIvLen &&
              std::fwrite(cipher.data(), 1, static_cast<size_t>(cipher_len), out) == static_cast<size_t>(cipher_len);
    ok = (std::fclose(out) == 0) && ok;
    if (!ok || std::rename(tmp.c_str(), output) != 0) {
        SYS_LOGI("Error writing output file.");
        std::remove(tmp.c_str());
        return -1;
    }
    return 0;
}

int log_file_encrypt_and_record(void) {
    DIR* dir = opendir(kRawLogDir);
    if (dir == nullptr) {
        SYS_LOGE("Failed to open directory: %s", std::strerror(errno));
        return 1;
    }
    while (const dirent* entry = readdir(dir)) {
        if (!starts_with(entry->d_name, "ai.log")) continue;
        char new_name[kNameBuf];
        std::snprintf(new_name, sizeof new_name, "%s", entry->d_name);
        replaceSubstring(new_name, "log", "enc");
        const std::string input = std::string(kRawLogDir) + "/" + entry->d_name;
        const std::string output = std::string(kEncLogDir) + "/" + new_name;
        if (encrypt_file_func(input.c_str(), output.c_str()) != 0) SYS_LOGI("encrypt_file_func error");
    }
    closedir(dir);
    return 0;
}

int encrypt_copy_to_card(void) {
    std::error_code ec;
    fs::remove_all(kCardLogNew, ec);
    fs::remove_all(kCardLogOld, ec);
    bool ok = mkdir(kCardLogNew, 0755) == 0;
    for (fs::directory_iterator it(kEncLogDir, ec), end; ok && !ec && it != end; it.increment(ec)) {
        if (!it->is_regular_file(ec)) continue;
        ok = copy_plain(it->path(), fs::path(kCardLogNew) / it->path().filename());
    }
    if (!ok || ec) {
        SYS_LOGD("copy %s to %s fail", kEncLogDir, kCardLogDir);
        fs::remove_all(kCardLogNew, ec);
        return -1;
    }
    bool had_old = rename(kCardLogDir, kCardLogOld) == 0;
    if (rename(kCardLogNew, kCardLogDir) != 0) {
        SYS_LOGD("rename %s fail: %s", kCardLogNew, std::strerror(errno));
        if (had_old) rename(kCardLogOld, kCardLogDir);
        fs::remove_all(kCardLogNew, ec);
        return -1;
    }
    fs::remove_all(kCardLogOld, ec);
    return 0;
}

void* encrypt_pthread(void*) {
    std::error_code ec;
    fs::create_directories(kEncLogDir, ec);
    if (encrypt_key_load() != 0) return nullptr;

    while (encrypt_run.load() == 1) {
        if (log_file_encrypt_and_record() != 0) SYS_LOGI("encrypt fail!");
        if (StorageIsMounted() == 1) encrypt_copy_to_card();
        std::unique_lock<std::mutex> lock(sleep_lock);
        sleep_cv.wait_for(lock, kPeriod, [] { return encrypt_run.load() != 1; });
    }
    return nullptr;
}

int deinit_encrypt(void) {
    {
        std::lock_guard<std::mutex> lock(sleep_lock);
        encrypt_run.store(0);
    }
    sleep_cv.notify_all();
    if (encrypt_thread.joinable()) encrypt_thread.join();
    return 0;
}

int init_encrypt(void) {
    register_exit_stop();
    if (encrypt_thread.joinable()) deinit_encrypt();
    encrypt_run.store(1);
    try {
        encrypt_thread = std::thread(encrypt_pthread, nullptr);
    } catch (const std::system_error& e) {
        encrypt_run.store(0);
        return e.code().value();
    }
    return 0;
}

void replaceSubstring(char* text, const char* old_text, const char* new_text) {
    const size_t old_len = std::strlen(old_text);
    if (old_len == 0) return;
    std::string result;
    for (const char* p = text;;) {
        const char* hit = std::strstr(p, old_text);
        if (hit == nullptr) {
            result.append(p);
            break;
        }
        result.append(p, hit);
        result.append(new_text);
        p = hit + old_len;
    }
    std::snprintf(text, kNameBuf, "%s", result.c_str());
}

int starts_with(const char* text, const char* prefix) {
    return std::strncmp(text, prefix, std::strlen(prefix)) == 0 ? 1 : 0;
}
