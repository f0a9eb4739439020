#include <cstdio>

int main(int /*argc*/, char** /*argv*/) {
    std::fputs("mossgate: the window is not built yet\n", stderr);
    return 1;
}
