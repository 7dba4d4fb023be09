// Stands in for xdg-open: writes its arguments, one per line, then its process id,
// session id and what its standard input is, to the file named by
// TAVRIN_FAKE_OPENER_LOG. The file appears whole (written aside, then renamed).
#include <cstdio>
#include <cstdlib>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

int main(int argc, char** argv)
{
    const char* log = std::getenv("TAVRIN_FAKE_OPENER_LOG");
    if (log == nullptr)
        return 2;
    std::string temporary = std::string(log) + ".part";
    FILE* out = std::fopen(temporary.c_str(), "w");
    if (out == nullptr)
        return 3;
    for (int i = 1; i < argc; ++i)
        std::fprintf(out, "%s\n", argv[i]);
    struct stat input {};
    struct stat null_device {};
    bool null_input = fstat(0, &input) == 0 && stat("/dev/null", &null_device) == 0 && input.st_rdev == null_device.st_rdev;
    std::fprintf(out, "pid=%d sid=%d null-stdin=%d\n", static_cast<int>(getpid()), static_cast<int>(getsid(0)), null_input ? 1 : 0);
    std::fclose(out);
    return std::rename(temporary.c_str(), log) == 0 ? 0 : 4;
}
