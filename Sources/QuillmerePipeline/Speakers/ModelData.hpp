#pragma once

#include <cstddef>
#include <span>
#include <string_view>
#include <utility>
#include <vector>

namespace quillmere {

/// A trained model as the program carries it: named tables of numbers, compiled in at build
/// time from the text files in Speakers/Models (the form `ModelFile` reads and writes), so that
/// the program needs no model file at run time.
class ModelData {
public:
    struct Table {
        std::string_view name;
        std::span<const float> values;
    };

    explicit ModelData(std::vector<Table> tables) : tables_(std::move(tables)) {}

    /// The tables in the order of their file.
    const std::vector<Table>& tables() const { return tables_; }
    /// The values of the named table. Throws std::out_of_range when the model has no such table.
    std::vector<float> values(std::string_view name) const;
    /// The only value of the named table. Throws std::out_of_range when the model has no such
    /// table, or when it holds more values or none.
    float value(std::string_view name) const;
    /// The same as a whole number; throws as `value` does, or when the value is not one.
    std::size_t count(std::string_view name) const;

    /// The diarizer's background model of voices in general, over cepstra of the wide band.
    static const ModelData& backgroundWide();
    /// The same over cepstra of the telephone's band.
    static const ModelData& backgroundNarrow();
    /// The same over cepstra of the telephone's band from 300 Hz.
    static const ModelData& backgroundLine();
    /// The voice printer's background and map.
    static const ModelData& voicePrinter();

private:
    std::vector<Table> tables_;
};

}  // namespace quillmere
