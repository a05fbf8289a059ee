// Writes (once) a random model with the exact shapes of Qwen3-4B at 4 bits and reports, in one
// run: memory read bandwidth (median of 10 passes), the decode bound it implies, decode tokens/s
// at 8 and 2 threads (median over several processes), prefill tokens/s for a 512-token prompt and
// resident memory against weights plus key-value cache.
//
//   lm_bench [--model DIR] [--processes N]     driver (the default)
//   lm_bench --decode DIR THREADS              one decode measurement, prints one JSON line
//   lm_bench --prefill DIR THREADS             one prefill measurement, prints one JSON line
#include <spawn.h>
#include <sys/statvfs.h>
#include <sys/wait.h>
#include <unistd.h>

#include <immintrin.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iostream>
#include <numeric>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "testing/lm/RandomSnapshot.h"
#include "lm/kernels/Kernels.h"
#include "lm/model/DenseModel.h"
#include "lm/model/KVCacheLayer.h"

extern char** environ;

namespace {

using namespace quorvel::lm;
using Clock = std::chrono::steady_clock;

double seconds(Clock::time_point a, Clock::time_point b) { return std::chrono::duration<double>(b - a).count(); }

double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    const size_t n = v.size();
    return n == 0 ? 0 : n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

RandomSnapshotRecipe qwen3_4b() {
    RandomSnapshotRecipe recipe;
    recipe.hiddenSize = 2560;
    recipe.numLayers = 36;
    recipe.numHeads = 32;
    recipe.numKVHeads = 8;
    recipe.headDim = 128;
    recipe.intermediateSize = 9728;
    recipe.vocabSize = 151936;
    recipe.tieWordEmbeddings = true;
    recipe.ropeTheta = 5000000;
    recipe.eosTokenIds = {151645};
    recipe.fastRandomWeights = true;
    return recipe;
}

long residentKiB() {
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line))
        if (line.rfind("VmRSS:", 0) == 0) return std::atol(line.c_str() + 6);
    return 0;
}

// One thread's share of a read pass: wide loads so that the pass is bound by memory, not by
// instructions.
__attribute__((target("avx2"))) uint64_t sumSlice(const uint64_t* p, size_t n) {
    __m256i a = _mm256_setzero_si256(), b = a, c = a, d = a;
    for (size_t i = 0; i + 16 <= n; i += 16) {
        a = _mm256_add_epi64(a, _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p + i)));
        b = _mm256_add_epi64(b, _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p + i + 4)));
        c = _mm256_add_epi64(c, _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p + i + 8)));
        d = _mm256_add_epi64(d, _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p + i + 12)));
    }
    alignas(32) uint64_t lanes[4];
    _mm256_store_si256(reinterpret_cast<__m256i*>(lanes), _mm256_add_epi64(_mm256_add_epi64(a, b), _mm256_add_epi64(c, d)));
    return lanes[0] + lanes[1] + lanes[2] + lanes[3];
}

// Sums a buffer with `threads` threads; returns GB/s.
double readBandwidth(const std::vector<uint64_t>& buffer, int threads) {
    std::vector<uint64_t> sums(size_t(threads) * 8, 0);
    const auto start = Clock::now();
    std::vector<std::thread> pool;
    const size_t per = buffer.size() / size_t(threads);
    for (int t = 0; t < threads; ++t)
        pool.emplace_back([&, t] { sums[size_t(t) * 8] = sumSlice(buffer.data() + size_t(t) * per, per); });
    for (auto& t : pool) t.join();
    const double s = seconds(start, Clock::now());
    volatile uint64_t sink = std::accumulate(sums.begin(), sums.end(), uint64_t(0));
    (void)sink;
    return double(per * size_t(threads) * 8) / s / 1e9;
}

std::vector<int32_t> promptTokens(int n) {
    std::vector<int32_t> out;
    for (int i = 0; i < n; ++i) out.push_back(int32_t((uint64_t(i) * 2654435761u + 17) % 151000));
    return out;
}

size_t kvBytes(const KVCache& cache) {
    size_t total = 0;
    for (const auto& layer : cache) total += static_cast<const DenseKVCacheLayer&>(*layer).byteSize();
    return total;
}

int decodeChild(const std::string& folder, int threads) {
    const auto loadStart = Clock::now();
    auto model = DenseModel::load(folder, ModelOptions{threads, bestKernelVariant()});
    const double loadSeconds = seconds(loadStart, Clock::now());
    // The bandwidth this decode can hope for, measured just before it (it drifts on a shared
    // machine); the buffer is gone again before resident memory is read.
    std::vector<double> bandwidth;
    {
        std::vector<uint64_t> buffer(size_t(1) << 27, 1);  // 1 GiB
        readBandwidth(buffer, 8);
        for (int i = 0; i < 10; ++i) bandwidth.push_back(readBandwidth(buffer, 8));
    }
    KVCache cache = model->newCache({});
    std::vector<float> logits;
    const auto prompt = promptTokens(16);
    model->forward(prompt, cache, logits);
    int32_t token = int32_t(std::max_element(logits.begin(), logits.end()) - logits.begin());
    std::vector<double> steps;
    for (int i = 0; i < 4 + 48; ++i) {
        const auto start = Clock::now();
        model->forward(std::span(&token, 1), cache, logits);
        const double s = seconds(start, Clock::now());
        if (i >= 4) steps.push_back(s);
        token = int32_t(std::max_element(logits.begin(), logits.end()) - logits.begin());
    }
    nlohmann::json out = {{"median_step", median(steps)},
                          {"best_step", *std::min_element(steps.begin(), steps.end())},
                          {"weights", model->weightBytes()},
                          {"kv", kvBytes(cache)},
                          {"rss", residentKiB() * 1024},
                          {"load", loadSeconds},
                          {"bandwidth", median(bandwidth)}};
    std::cout << out.dump() << std::endl;
    return 0;
}

int prefillChild(const std::string& folder, int threads) {
    auto model = DenseModel::load(folder, ModelOptions{threads, bestKernelVariant()});
    const auto prompt = promptTokens(512);
    std::vector<double> runs;
    std::vector<float> logits;
    for (int r = 0; r < 3; ++r) {
        KVCache cache = model->newCache({});
        const auto start = Clock::now();
        model->forward(prompt, cache, logits);
        runs.push_back(seconds(start, Clock::now()));
    }
    std::cout << nlohmann::json{{"median", median(runs)}, {"best", *std::min_element(runs.begin(), runs.end())}}.dump()
              << std::endl;
    return 0;
}

// Runs this program with `args` and returns the JSON line it prints.
nlohmann::json child(const std::vector<std::string>& args) {
    int fds[2];
    if (pipe(fds) != 0) throw std::runtime_error("pipe failed");
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, fds[1], 1);
    posix_spawn_file_actions_addclose(&actions, fds[0]);
    std::vector<std::string> all{"/proc/self/exe"};
    all.insert(all.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (auto& a : all) argv.push_back(a.data());
    argv.push_back(nullptr);
    pid_t pid;
    if (posix_spawn(&pid, "/proc/self/exe", &actions, nullptr, argv.data(), environ) != 0)
        throw std::runtime_error("spawn failed");
    posix_spawn_file_actions_destroy(&actions);
    close(fds[1]);
    std::string output;
    char buffer[4096];
    ssize_t n;
    while ((n = read(fds[0], buffer, sizeof buffer)) > 0) output.append(buffer, size_t(n));
    close(fds[0]);
    int status = 0;
    waitpid(pid, &status, 0);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) throw std::runtime_error("measurement process failed");
    return nlohmann::json::parse(output.substr(output.rfind('{')));
}

int driver(std::string folder, int processes) {
    if (folder.empty()) {
        const char* tmp = std::getenv("TMPDIR");
        folder = std::string(tmp && *tmp ? tmp : "/tmp") + "/quorvel-bench-qwen3-4b-4bit";
    }
    const std::string marker = folder + "/.complete";
    if (!std::filesystem::exists(marker)) {
        struct statvfs fs {};
        std::filesystem::create_directories(folder);
        if (statvfs(folder.c_str(), &fs) == 0 && double(fs.f_bavail) * double(fs.f_frsize) < 3.0e9) {
            std::cerr << "lm_bench: need 3 GB free in " << folder << "\n";
            return 1;
        }
        std::cout << "writing a random Qwen3-4B-shaped 4-bit model to " << folder << " ..." << std::flush;
        const auto start = Clock::now();
        writeRandomSnapshot(folder, qwen3_4b());
        std::ofstream(marker) << "ok\n";
        std::cout << " " << seconds(start, Clock::now()) << " s\n";
    }
    std::cout << "kernels: " << kernelVariantName(bestKernelVariant()) << ", hardware threads "
              << std::thread::hardware_concurrency() << "\n";

    nlohmann::json first;
    std::vector<double> decode8, decode2, bandwidth, ratio;
    for (int p = 0; p < processes; ++p) {
        for (int threads : {8, 2}) {
            const auto r = child({"--decode", folder, std::to_string(threads)});
            const double tokensPerSecond = 1.0 / r["median_step"].get<double>();
            const double bound = r["bandwidth"].get<double>() * 1e9 / r["weights"].get<double>();
            (threads == 8 ? decode8 : decode2).push_back(tokensPerSecond);
            if (threads == 8) {
                bandwidth.push_back(r["bandwidth"].get<double>());
                ratio.push_back(tokensPerSecond / bound);
            }
            if (first.is_null()) first = r;
        }
    }
    const double gbps = median(bandwidth);
    const double weights = first["weights"].get<double>();
    const double bound = gbps * 1e9 / weights;
    const auto prefill8 = child({"--prefill", folder, "8"});
    const auto prefill2 = child({"--prefill", folder, "2"});

    const double kv = first["kv"].get<double>(), rss = first["rss"].get<double>();
    std::printf("memory read bandwidth (8 threads, median of 10 passes right before each decode, median over "
                "processes): %.1f GB/s (processes %.1f-%.1f)\n",
                gbps, *std::min_element(bandwidth.begin(), bandwidth.end()),
                *std::max_element(bandwidth.begin(), bandwidth.end()));
    std::printf("weights read per token: %.3f GB -> decode bound %.1f tok/s\n", weights / 1e9, bound);
    const double best8 = *std::max_element(decode8.begin(), decode8.end());
    const double best2 = *std::max_element(decode2.begin(), decode2.end());
    std::printf("decode, 8 threads (median of %d processes): %.1f tok/s = %.2f of the bound (per process, median: "
                "%.2f; best process %.1f tok/s)\n",
                processes, median(decode8), median(decode8) / bound, median(ratio), best8);
    std::printf("decode, 2 threads (median of %d processes): %.1f tok/s (best process %.1f)\n", processes,
                median(decode2), best2);
    std::printf("prefill, 512-token prompt (median of 3, best in brackets): 8 threads %.1f (%.1f) tok/s, "
                "2 threads %.1f (%.1f) tok/s\n",
                512 / prefill8["median"].get<double>(), 512 / prefill8["best"].get<double>(),
                512 / prefill2["median"].get<double>(), 512 / prefill2["best"].get<double>());
    double load = 0;
    if (FILE* f = std::fopen("/proc/loadavg", "r")) {
        if (std::fscanf(f, "%lf", &load) != 1) load = 0;
        std::fclose(f);
    }
    std::printf("machine load average during the run: %.1f on %u hardware threads\n", load,
                std::thread::hardware_concurrency());
    std::printf("model load (weights from the page cache): %.1f s\n", first["load"].get<double>());
    std::printf("resident memory: %.3f GB for %.3f GB of weights + %.3f GB of key-value cache (%.1f%% over)\n", rss / 1e9,
                weights / 1e9, kv / 1e9, (rss / (weights + kv) - 1) * 100);
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    try {
        std::vector<std::string> args(argv + 1, argv + argc);
        if (args.size() == 3 && args[0] == "--decode") return decodeChild(args[1], std::stoi(args[2]));
        if (args.size() == 3 && args[0] == "--prefill") return prefillChild(args[1], std::stoi(args[2]));
        std::string folder;
        int processes = 3;
        for (size_t i = 0; i + 1 < args.size(); i += 2) {
            if (args[i] == "--model") folder = args[i + 1];
            else if (args[i] == "--processes") processes = std::max(1, std::stoi(args[i + 1]));
        }
        return driver(folder, processes);
    } catch (const std::exception& e) {
        std::cerr << "lm_bench: " << e.what() << "\n";
        return 1;
    }
}
