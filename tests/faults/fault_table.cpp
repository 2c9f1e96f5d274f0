// fault_table [FILE]: prints the fault sweep's table of cases in Markdown,
// or writes it to FILE; the build puts it in its reliability page.
#include <cstdio>
#include <fstream>
#include <iostream>

#include "sweep_cases.hpp"

int main(int argc, char** argv) {
    const std::string table = sweep::sweep_table();
    if (argc < 2) {
        std::cout << table;
        return std::cout ? 0 : 1;
    }
    std::ofstream file(argv[1]);
    file << table;
    file.close();
    if (!file) {
        std::perror(argv[1]);
        return 1;
    }
    return 0;
}
