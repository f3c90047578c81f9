/*
 * Turns the text form into tables and back. `read` goes line by line, and its state is the last
 * table together with `wanted`: while that table is short, a line holds values, and once it is
 * full the next line that isn't blank must open another table. Whatever breaks the form ends in
 * `fail`, which names the line being read.
 */
#include "QuillmerePipeline/Speakers/ModelFile.hpp"

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <stdexcept>

namespace quillmere {

namespace {

constexpr int valuesPerLine = 8;

bool isName(const std::string& word) {
    if (word.empty())
        return false;
    for (const char c : word)
        if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z')))
            return false;
    return true;
}

}  // namespace

ModelFile ModelFile::read(const std::filesystem::path& file) {
    std::ifstream in(file);
    if (!in)
        throw std::runtime_error("cannot read " + file.string());
    ModelFile model;
    std::string line;
    std::size_t number = 0, wanted = 0;
    auto fail = [&](const std::string& why) {
        throw std::runtime_error(file.string() + ":" + std::to_string(number) + ": " + why);
    };
    while (std::getline(in, line)) {
        ++number;
        if (line.starts_with("#")) {
            // Comments are kept apart from the tables and written ahead of them, so one further
            // down would lose its place.
            if (!model.tables.empty())
                fail("a comment after the first table");
            model.comments.push_back(line.substr(1));
            continue;
        }
        std::istringstream words(line);
        std::string word;
        // A count of 0 is refused below, so a table just opened is never taken for a full one.
        if (model.tables.empty() || model.tables.back().values.size() == wanted) {
            if (!(words >> word))
                continue;  // a blank line between tables
            std::string count, rest;
            // The last extraction has to fail: `A 3` opens a table, `A 3 4` is refused.
            if (!isName(word) || !(words >> count) || (words >> rest))
                fail("expected a table's name and its number of values");
            char* end = nullptr;
            // `strtoull` sets errno when a number overflows but never clears it, so an older error
            // would be taken for this one's.
            errno = 0;
            const unsigned long long n = std::strtoull(count.c_str(), &end, 10);
            // `strtoull` takes `-1` without complaint and wraps it to a huge number, hence the
            // look at the first character; `*end` catches a tail such as `12x`.
            if (count.empty() || *end != '\0' || errno != 0 || count.front() == '-' || n == 0)
                fail("the number of values of " + word + " is not a positive whole number");
            model.tables.push_back({word, {}});
            model.tables.back().values.reserve(n);
            wanted = n;
            continue;
        }
        auto& values = model.tables.back().values;
        while (words >> word) {
            // Values too small for a normal float read as the subnormal (or zero) nearest them,
            // as the compiler reads them: only what is not a finite number is refused.
            char* end = nullptr;
            const float v = std::strtof(word.c_str(), &end);
            if (end == word.c_str() || *end != '\0' || !std::isfinite(v))
                fail("not a finite number: " + word);
            // Tested before the value is stored, so a surplus on the line that fills the table is
            // refused here; on a later line it fails as a table's name.
            if (values.size() == wanted)
                fail(model.tables.back().name + " has more than its " + std::to_string(wanted) +
                     " values");
            values.push_back(v);
        }
    }
    // Comes before the test for a short table, so that a failed read is not reported as missing
    // values.
    if (in.bad())
        throw std::runtime_error("cannot read " + file.string());
    if (!model.tables.empty() && model.tables.back().values.size() != wanted)
        fail(model.tables.back().name + " has " +
             std::to_string(model.tables.back().values.size()) + " of its " +
             std::to_string(wanted) + " values");
    return model;
}

void ModelFile::write(const std::filesystem::path& file) const {
    std::ofstream out(file, std::ios::trunc);
    for (const auto& comment : comments)
        out << '#' << comment << '\n';
    char item[32];
    for (const auto& table : tables) {
        out << table.name << ' ' << table.values.size() << '\n';
        for (std::size_t i = 0; i < table.values.size(); ++i) {
            std::snprintf(item, sizeof item, "%.9g", static_cast<double>(table.values[i]));
            // The last value also ends its line, so the next table's name starts a fresh one: 10
            // values make lines of 8 and 2.
            out << item
                << ((i + 1) % valuesPerLine == 0 || i + 1 == table.values.size() ? '\n' : ' ');
        }
    }
    // Closing flushes what is still buffered, so a failure there, as on a full disk, shows in the
    // test that follows.
    out.close();
    if (!out)
        throw std::runtime_error("cannot write " + file.string());
}

}  // namespace quillmere
