#pragma once

#include <filesystem>
#include <string>
#include <vector>

namespace quillmere {

/// The text form of a trained model, as the trainers write it and the build compiles it in:
/// comment lines beginning with `#`, then each table as a line of its name and its number of
/// values, followed by the values separated by white space. Every value is written with the
/// nine significant digits that give back the same single-precision number.
struct ModelFile {
    struct Table {
        std::string name;
        std::vector<float> values;
        bool operator==(const Table&) const = default;
    };

    std::vector<std::string> comments;  // without their `#`
    std::vector<Table> tables;

    /// Throws std::runtime_error when the file cannot be read, or a table's name, count or
    /// values are not in this form (the error names the line).
    static ModelFile read(const std::filesystem::path& file);
    /// Throws std::runtime_error when the file cannot be written whole.
    void write(const std::filesystem::path& file) const;

    bool operator==(const ModelFile&) const = default;
};

}  // namespace quillmere
