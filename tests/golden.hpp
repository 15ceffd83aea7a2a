// Reading files, and the golden texts checked in beside the tests.
#pragma once

#include <fstream>
#include <sstream>
#include <string>

inline std::string read_file(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

inline std::string golden(const std::string& name) { return read_file(GOLDEN_DIR "/" + name); }
