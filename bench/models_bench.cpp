// Model file hot paths against their reference tools on the same data:
//   verify_sha256 on 1 GiB against `sha256sum`, and download from a loopback server against
//   `curl -o`, with the peak memory that a 256 MiB download adds to the process.
#include "models.h"

#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/sendfile.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <thread>

namespace fs = std::filesystem;
using Seconds = std::chrono::duration<double>;

namespace {

constexpr std::uint64_t MiB = 1 << 20;

// Owns a fresh directory made by mkdtemp under the system temporary directory, aborting the run if
// none can be made; the destructor removes it with everything inside.
class BenchDir {
public:
    BenchDir() {
        std::string tmpl = (fs::temp_directory_path() / "corvane-bench-XXXXXX").string();
        if (::mkdtemp(tmpl.data()) == nullptr) std::abort();
        root_ = tmpl;
    }
    ~BenchDir() { fs::remove_all(root_); }
    const fs::path& path() const { return root_; }

private:
    fs::path root_;
};

// A function-local static, so one directory serves the whole run: the data files, the downloaded
// models and curl's output all share it, and it is removed at program exit.
BenchDir& bench_dir() {
    static BenchDir dir;
    return dir;
}

// A file of pseudo-random bytes (so that nothing compresses or dedups), made once per run.
fs::path data_file(std::uint64_t size) {
    const auto path = bench_dir().path() / fmt::format("data-{}.bin", size);
    // A file of the wanted size is reused across benchmarks; a file of another size under the same
    // name is rewritten.
    if (fs::exists(path) && fs::file_size(path) == size) return path;
    std::ofstream out(path, std::ios::binary);
    std::vector<std::uint64_t> block(MiB / 8);
    // An xorshift generator with shifts 13, 7 and 17; its state must not start at zero, or every
    // word would stay zero.
    std::uint64_t state = 0x9E3779B97F4A7C15ull;
    for (std::uint64_t written = 0; written < size; written += MiB) {
        for (auto& word : block) {
            state ^= state << 13;
            state ^= state >> 7;
            state ^= state << 17;
            word = state;
        }
        // The last block is cut to what is left: 1.5 MiB would be written as 1 MiB, then 0.5 MiB.
        out.write(reinterpret_cast<const char*>(block.data()),
                  static_cast<std::streamsize>(std::min(MiB, size - written)));
    }
    return path;
}

// Wall-clock seconds on the steady clock, so they can be summed across iterations beside Google
// Benchmark's own timing.
template <typename F>
double timed(F&& f) {
    const auto start = std::chrono::steady_clock::now();
    f();
    return Seconds(std::chrono::steady_clock::now() - start).count();
}

// std::system runs the command through the shell; any nonzero status aborts the whole run, so a
// reference figure never comes from a failed command.
void run_or_die(const std::string& command) {
    if (std::system(command.c_str()) != 0) {
        fmt::print(stderr, "command failed: {}\n", command);
        std::abort();
    }
}

// Returns the number after a field of /proc/self/status in kB: for "VmRSS:\t  123456 kB", the
// substring after the colon parses as 123456, with stoull skipping the leading blanks and stopping
// at " kB"; 0 when the field is absent.
std::uint64_t status_kib(std::string_view field) {
    std::ifstream in("/proc/self/status");
    std::string line;
    while (std::getline(in, line)) {
        if (line.starts_with(field)) return std::stoull(line.substr(field.size() + 1));
    }
    return 0;
}

// Serves one file over HTTP/1.1 with sendfile, one connection at a time, until the process ends.
class FileServer {
public:
    // Binds to loopback with port 0, so the kernel picks a free port that getsockname then reads
    // back; the detached thread serves for as long as the process lives.
    explicit FileServer(fs::path file) : file_(std::move(file)), size_(fs::file_size(file_)) {
        listen_fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (::bind(listen_fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(listen_fd_, 8) != 0) {
            std::abort();
        }
        socklen_t len = sizeof addr;
        ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&addr), &len);
        port_ = ntohs(addr.sin_port);
        std::thread([this] { serve(); }).detach();
    }
    std::string base_url() const { return fmt::format("http://127.0.0.1:{}", port_); }

private:
    // The request is read only up to the end of its headers and otherwise ignored: every
    // connection gets the whole file with its length and Connection: close, then is closed.
    void serve() {
        while (true) {
            const int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
            if (fd < 0) continue;
            char buf[8192];
            std::string head;
            while (head.find("\r\n\r\n") == std::string::npos) {
                const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
                if (n <= 0) break;
                head.append(buf, static_cast<std::size_t>(n));
            }
            const std::string reply =
                fmt::format("HTTP/1.1 200 OK\r\nContent-Length: {}\r\nConnection: close\r\n\r\n", size_);
            (void)::send(fd, reply.data(), reply.size(), MSG_NOSIGNAL);
            const int file = ::open(file_.c_str(), O_RDONLY | O_CLOEXEC);
            off_t offset = 0;
            // sendfile may send less than asked, so the loop continues from the updated offset
            // until the whole file is out or a call fails.
            while (static_cast<std::uint64_t>(offset) < size_) {
                if (::sendfile(fd, file, &offset, size_ - static_cast<std::uint64_t>(offset)) <= 0) break;
            }
            ::close(file);
            ::close(fd);
        }
    }

    fs::path file_;
    std::uint64_t size_;
    int listen_fd_ = -1;
    unsigned short port_ = 0;
};

void BM_VerifySha256_1GiB_vs_sha256sum(benchmark::State& state) {
    const auto file = data_file(1024 * MiB);
    // Computing the digest first reads the file once, so both timed runs then hash from the page
    // cache and the comparison is not skewed by disk reads.
    const std::string digest = corvane::models::sha256_hex(file).value();  // also warms the page cache
    double ours = 0;
    double reference = 0;
    for (auto _ : state) {
        ours += timed([&] {
            if (!corvane::models::verify_sha256(file, digest)) std::abort();
        });
        reference += timed([&] { run_or_die(fmt::format("sha256sum {} > /dev/null", file.string())); });
    }
    const double n = static_cast<double>(state.iterations());
    state.counters["ours_s"] = ours / n;
    state.counters["sha256sum_s"] = reference / n;
    state.counters["ours_MiB/s"] = 1024.0 / (ours / n);
    state.counters["ratio"] = reference / ours;  // >= 1: as fast as the reference or faster
}
BENCHMARK(BM_VerifySha256_1GiB_vs_sha256sum)->Iterations(3)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_Download_256MiB_vs_curl(benchmark::State& state) {
    const std::uint64_t size = 256 * MiB;
    // Static, so the server and its 256 MiB file are made on the first run only and shared by
    // every later run of this benchmark.
    static FileServer server(data_file(size));
    const corvane::models::ModelSpec spec{"bench", "bench", "a/r/resolve/main/data.bin",        "data.bin", "",
                                          "",      size,    corvane::models::ModelKind::Whisper};
    const auto models_dir = bench_dir().path() / "models";
    const auto curl_out = bench_dir().path() / "curl-out.bin";
    // curl fetches the same URL that download builds, from the same server, so both are timed
    // against identical data.
    const std::string url = corvane::models::download_url(server.base_url(), spec.path);

    double ours = 0;
    double reference = 0;
    std::uint64_t peak_added_kib = 0;
    std::uint64_t progress_calls = 0;
    for (auto _ : state) {
        // Both outputs are removed first so that every iteration downloads from scratch.
        fs::remove_all(models_dir);
        fs::remove(curl_out);
        // Writing 5 resets VmHWM to the current resident size, so the peak read afterwards covers
        // this download alone.
        std::ofstream("/proc/self/clear_refs") << "5";  // restart the peak-RSS count
        const std::uint64_t rss_before = status_kib("VmRSS:");
        ours += timed([&] {
            auto r = corvane::models::download(server.base_url(), models_dir, spec,
                                               [&](std::uint64_t, std::uint64_t) { ++progress_calls; });
            if (!r) {
                fmt::print(stderr, "{}\n", r.error().chain());
                std::abort();
            }
        });
        peak_added_kib = std::max(peak_added_kib, status_kib("VmHWM:") - rss_before);
        reference += timed([&] { run_or_die(fmt::format("curl -s -o {} {}", curl_out.string(), url)); });
    }
    const double n = static_cast<double>(state.iterations());
    state.counters["ours_s"] = ours / n;
    state.counters["curl_s"] = reference / n;
    state.counters["ours_MiB/s"] = 256.0 / (ours / n);
    state.counters["ratio"] = reference / ours;
    state.counters["peak_added_MiB"] = static_cast<double>(peak_added_kib) / 1024.0;
    // The mean number of progress callbacks per download.
    state.counters["progress_calls"] = static_cast<double>(progress_calls) / n;
}
BENCHMARK(BM_Download_256MiB_vs_curl)->Iterations(5)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
