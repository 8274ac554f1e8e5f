// Shared by the model-management tests: request bodies, calls through the
// command port, answers, MD5 digests and waits.
#pragma once

#include <fcntl.h>
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <sys/mount.h>
#include <sys/statvfs.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include "ai/ai_model_manage.h"
#include "ai/ai.h"
#include "ai/ai_port.h"
#include "ai/ai_process.h"
#include "ai/plate_processes.h"
#include "media/oculon/link_sdk/link_sdk_test_util.h"
#include "output_tap.h"
#include "platform/npu/npu_fixture.h"
#include "wait_until.h"

namespace amm_test {

namespace fs = std::filesystem;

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

// The worker's statuses for task id, up to and including the final one, as
// they reach the TCP 37256 client's transmit ring.
inline std::vector<uint8_t> statuses(uint16_t id) {
    std::vector<uint8_t> out;
    wait_until(
        [&] {
            for (const link_sdk_test::Frame& f : link_sdk_test::take_frames(link_sdk_test::kClientRing)) {
                EXPECT_EQ(f.cmd, 0xF1);
                EXPECT_EQ(f.data.size(), 4u);
                EXPECT_EQ(u16(f.data, 1), id);
                out.push_back(f.data[3]);
            }
            return !out.empty() && out.back() != 0;
        },
        30.0);
    return out;
}

// Uploads bytes as an ON_LINE plate package and finishes the task: the
// worker's statuses (empty when the negotiation failed).
inline Bytes upload(const std::string& name, const std::string& bytes, const std::string& password,
                    std::string md5 = "") {
    if (md5.empty()) md5 = md5_hex(bytes);
    const Answer a = call(CMD_NEGOTIATE, 1, negotiation(0, ON_LINE, "1.0", name, password, md5, bytes.size()));
    EXPECT_EQ(a.result, 0);
    if (a.result != 0) return {};
    const uint16_t id = u16(a.data, 1);
    if (a.data[5] == 0) {
        OutputTap quiet(STDERR_FILENO, false);
        uint16_t seq = 1;
        for (size_t at = 0; at < bytes.size(); at += 4096, ++seq) {
            const Answer p = call(CMD_TRANMISSION, id, piece(seq, bytes.substr(at, 4096)));
            EXPECT_EQ(p.result, 0);
            EXPECT_EQ(u16(p.data, 3), seq);
        }
    }
    EXPECT_EQ(call(CMD_STOP, id, {0}).result, 1);
    const auto st = statuses(id);
    return Bytes(st.begin(), st.end());
}

// Free bytes of the file system holding path (as the module counts them).
inline uint64_t free_bytes(const char* path) {
    struct statvfs st {};
    if (::statvfs(path, &st) != 0) return 0;
    return static_cast<uint64_t>(st.f_bavail) * st.f_frsize;
}

// A small file system of its own over the download folder while the object
// lives (the test's sandbox has gigabytes free in /run), so that a package
// can be larger than its free space yet within the largest package.
class small_download_dir {
public:
    explicit small_download_dir(const std::string& size) {
        mounted_ = ::mount("tmpfs", AMM_DOWNLOAD_DIR, "tmpfs", 0, ("size=" + size).c_str()) == 0;
        EXPECT_TRUE(mounted_) << std::strerror(errno);
    }
    ~small_download_dir() {
        if (mounted_) ::umount2(AMM_DOWNLOAD_DIR, MNT_DETACH);
    }
    small_download_dir(const small_download_dir&) = delete;
    small_download_dir& operator=(const small_download_dir&) = delete;
    bool mounted() const { return mounted_; }

private:
    bool mounted_ = false;
};

// ---- Packages ----

inline constexpr const char* kWork = "/tmp/pkgs";

// Runs a program (no shell) with its output discarded, or its standard
// output written to out_path; its exit status.
inline int run(const std::vector<std::string>& argv, const std::string& out_path = "") {
    const pid_t pid = fork();
    if (pid == 0) {
        const int null = ::open("/dev/null", O_WRONLY);
        const int out = out_path.empty() ? null : ::open(out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        ::dup2(out, STDOUT_FILENO);
        ::dup2(null, STDERR_FILENO);
        std::vector<char*> args;
        for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
        args.push_back(nullptr);
        ::execv(args[0], args.data());
        _exit(127);
    }
    int status = 0;
    if (pid < 0 || waitpid(pid, &status, 0) != pid) return -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

inline void write_file(const std::string& path, const std::string& text) {
    fs::create_directories(fs::path(path).parent_path());
    std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
}

// A Debian font for the package's platech.ttf.
inline std::string debian_font() {
    for (const char* f : {"/usr/share/fonts/truetype/dejavu/DejaVuSansMono.ttf",
                          "/usr/share/fonts/truetype/wqy/wqy-microhei.ttc"}) {
        if (fs::exists(f)) return f;
    }
    return {};
}

// What a plate package holds: config.json naming the key file, the font and
// the recognition model, and which of those files go into the archive.
struct package_contents {
    std::string config = R"({"key_file": "keys.txt", "fonts_file": "platech.ttf", "model_file": "plate_rec.om"})";
    std::string keys;  // key lines; empty: no key file in the archive
    bool font = true;
    bool model = true;
};

// Builds the archive with 7zz; its bytes.
inline std::string make_archive(const std::string& name, const package_contents& contents, const std::string& password) {
    const std::string dir = std::string(kWork) + "/" + name + ".d";
    fs::remove_all(dir);
    fs::create_directories(dir);
    write_file(dir + "/config.json", contents.config);
    if (!contents.keys.empty()) write_file(dir + "/keys.txt", contents.keys);
    if (contents.font) fs::copy_file(debian_font(), dir + "/platech.ttf");
    if (contents.model) fs::copy_file(npu_fixture::model_dir() + "plate_rec_acl.om", dir + "/plate_rec.om");
    const std::string archive = std::string(kWork) + "/" + name;
    fs::remove(archive);
    std::vector<std::string> argv{"/usr/bin/7zz", "a", "-p" + password, "-mhe=on", "-mx=1", archive};
    for (const auto& e : fs::directory_iterator(dir)) argv.push_back(e.path().string());
    EXPECT_EQ(run(argv), 0) << name;
    return slurp(archive);
}

// An SD-card package: the header text, a zero byte and padding up to 8,192
// bytes, then the archive.
inline std::string sd_package(const std::string& header, const std::string& archive) {
    std::string out = header;
    out.resize(8192, '\0');
    return out + archive;
}

inline std::string sd_header(const std::string& type, const std::string& file, const std::string& archive) {
    return R"({"pkg_type": ")" + type + R"(", "pkg_version": "2.0", "pkg_file": ")" + file + R"(", "pkg_md5": ")" +
           md5_hex(archive) + R"(", "pkg_size": )" + std::to_string(archive.size()) + "}";
}

// Keys that make the fixture recogniser's columns (grey level k read as
// index k) come out as the letters of `alphabet`, index 1 first.
inline std::string keys_of(const std::string& alphabet) {
    std::string out;
    for (char c : alphabet) out += std::string(1, c) + "\n";
    return out;
}

// The scene's columns read 7 4 1 8 5 2 9 6 3 ...: the first three keys.
inline std::string first_letters(const std::string& alphabet) {
    return {alphabet[6], alphabet[3], alphabet[0]};
}

inline const std::string kAlphaA = "ABCDEFGHJ";
inline const std::string kAlphaB = "123456789";
inline const std::string kAlphaC = "KLMNPQRST";

// Runs the plate recognition model of the AI state on the fixture's plate
// text scene (BGR at scene, in MMZ memory) under the model lock: the first
// three characters it reads with the keys in force ("" when it cannot run).
inline std::string read_plate_prefix(void* scene) {
    ai_info_t* ai = get_ai_info();
    ai_model_info_t* rec = &ai->model_info[PLATE_REC];
    ai->model_lock.wait();
    std::string text;
    if (rec->npu.loaded.load() == 1 && ap_updata_input_data(rec, nullptr, 0, scene) == 0 &&
        ap_ai_npu_model_execute(rec) == 0) {
        char plate[PP_TEXT_LEN] = {};
        int32_t info[PP_INFO_LEN] = {};
        if (ap_npu_output_onnx_plate_recognize_result(rec, plate, info) == 0) text.assign(plate, 3);
    }
    ai->model_lock.post();
    return text;
}

// What the installation tests share: the media and NPU stand-ins started,
// the plate recognition record on the NPU back-end, and the fixture's plate
// text scene in MMZ for read_plate_prefix.
struct plate_reader_fixture {
    td_phys_addr_t phys = 0;
    void* virt = nullptr;

    void start() {
        ss_mpi_test::reset();
        npu_test::reset();
        npu_fixture::start_media({176 * 48 * 3});
        ASSERT_EQ(ap_npu_init(NPU, nullptr), 0);
        ai_model_info_t& rec = get_ai_info()->model_info[PLATE_REC];
        rec.model_id = PLATE_REC;
        rec.npu_type = NPU;
        rec.is_use = TD_TRUE;
        ASSERT_EQ(ss_mpi_sys_mmz_alloc(&phys, &virt, nullptr, nullptr, 176 * 48 * 3), TD_SUCCESS);
        const auto scene = npu_fixture::scene_plate_text();
        std::memcpy(virt, scene.px.data(), scene.px.size());
    }
    void stop() {
        ap_deinit_models(&get_ai_info()->model_info[PLATE_REC], 1);
        ss_mpi_sys_mmz_free(phys, virt);
        ap_npu_deinit(NPU, nullptr, 0);
    }
    std::string read_prefix() const { return read_plate_prefix(virt); }
};

}  // namespace amm_test
