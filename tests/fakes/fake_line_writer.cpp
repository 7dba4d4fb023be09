// Writes lines on standard output the way agent runtimes do, for the line-reader tests:
//   bursts COUNT BURST GAP_MS   COUNT numbered JSON lines, BURST at a time, GAP_MS apart
//   endless-no-newline          bytes without a line feed until killed
//   grandchild-holds-pipe       prints "parent", leaves a child holding stdout, exits
//   exit-after-lines N          prints N lines, the last one without a line feed, exits
//   invalid-utf8                prints one good line, one invalid line, one more good line
//   oversized BYTES             a line of BYTES "a" (after "head-"), a line "next", a 3 MiB
//                               line in small writes, then BYTES "b" without a line feed, exits
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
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

int main(int argc, char** argv)
{
    if (argc < 2)
        return 2;
    std::string mode = argv[1];
    if (mode == "bursts" && argc == 5) {
        int count = std::atoi(argv[2]);
        int burst = std::atoi(argv[3]);
        int gap = std::atoi(argv[4]);
        std::string chunk;
        for (int i = 0; i < count; ++i) {
            chunk += "{\"seq\":" + std::to_string(i) + ",\"pad\":\"" + std::string(static_cast<std::size_t>(i % 97), 'x') + "\"}\n";
            if ((i + 1) % burst == 0 || i + 1 == count) {
                write_all(chunk);
                chunk.clear();
                if (gap > 0)
                    std::this_thread::sleep_for(std::chrono::milliseconds(gap));
            }
        }
        return 0;
    }
    if (mode == "endless-no-newline") {
        std::string block(65536, 'a');
        for (;;)
            write_all(block);
    }
    if (mode == "grandchild-holds-pipe") {
        write_all("parent\n");
        if (::fork() == 0) {
            std::this_thread::sleep_for(std::chrono::seconds(30));
            write_all("late\n");
            _exit(0);
        }
        return 0;
    }
    if (mode == "exit-after-lines" && argc == 3) {
        int count = std::atoi(argv[2]);
        std::string text;
        for (int i = 0; i < count; ++i)
            text += "line " + std::to_string(i) + (i + 1 == count ? "" : "\r\n");
        write_all(text);
        return 0;
    }
    if (mode == "oversized" && argc == 3) {
        auto bytes = static_cast<std::size_t>(std::atoll(argv[2]));
        write_all("head-" + std::string(bytes, 'a') + "\nnext\n");
        for (int i = 0; i < 3 * 16; ++i)
            write_all(std::string(65536, 'c'));
        write_all("\n" + std::string(bytes, 'b'));
        return 0;
    }
    if (mode == "invalid-utf8") {
        write_all("good\n\xff\xfe bad\nafter\n");
        return 0;
    }
    return 2;
}
