// A fake runtime for the line benchmark.
//   flood COUNT          COUNT JSON lines of mixed sizes, as fast as the pipe takes them
//   paced COUNT GAP_US   COUNT small lines GAP_US apart, each carrying its write time
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <time.h>
#include <unistd.h>

static void write_all(const std::string& text)
{
    const char* data = text.data();
    std::size_t left = text.size();
    while (left > 0) {
        ssize_t wrote = ::write(STDOUT_FILENO, data, left);
        if (wrote <= 0)
            std::exit(3);
        data += wrote;
        left -= static_cast<std::size_t>(wrote);
    }
}

static long long monotonic_ns()
{
    timespec now {};
    clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<long long>(now.tv_sec) * 1'000'000'000LL + now.tv_nsec;
}

int main(int argc, char** argv)
{
    if (argc < 3)
        return 2;
    std::string mode = argv[1];
    long count = std::atol(argv[2]);
    if (mode == "flood") {
        // Sizes cycle through small deltas, medium tool output and the odd large record.
        static const std::size_t sizes[] = { 40, 80, 120, 60, 200, 90, 1500, 70, 300, 50, 8000, 100 };
        std::string chunk;
        chunk.reserve(1 << 20);
        for (long i = 0; i < count; ++i) {
            std::size_t pad = sizes[static_cast<std::size_t>(i) % (sizeof sizes / sizeof sizes[0])];
            chunk += "{\"type\":\"delta\",\"seq\":" + std::to_string(i) + ",\"text\":\"";
            chunk.append(pad, 'x');
            chunk += "\"}\n";
            if (chunk.size() >= (1 << 16)) {
                write_all(chunk);
                chunk.clear();
            }
        }
        write_all(chunk);
        return 0;
    }
    if (mode == "paced" && argc == 4) {
        long gap = std::atol(argv[3]);
        for (long i = 0; i < count; ++i) {
            write_all("{\"type\":\"delta\",\"writtenNs\":" + std::to_string(monotonic_ns()) + "}\n");
            std::this_thread::sleep_for(std::chrono::microseconds(gap));
        }
        return 0;
    }
    return 2;
}
