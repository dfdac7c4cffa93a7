// Placeholder until the catalog compiler lands: writes an empty catalog.
#include <cstdio>
int main(int argc, char** argv) {
    if (argc != 3) return 2;
    std::FILE* f = std::fopen(argv[2], "wb");
    if (!f) return 1;
    std::fclose(f);
    return 0;
}
