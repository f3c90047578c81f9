/*
 * Looks up a compiled-in model's tables by name: `count` goes through `value` and `value` through
 * `values`, so a missing table throws the same error from all three.
 */
#include "QuillmerePipeline/Speakers/ModelData.hpp"

#include <cmath>
#include <stdexcept>
#include <string>

namespace quillmere {

std::vector<float> ModelData::values(std::string_view name) const {
    for (const auto& table : tables_)
        if (table.name == name)
            return {table.values.begin(), table.values.end()};
    throw std::out_of_range("the model has no table " + std::string(name));
}

float ModelData::value(std::string_view name) const {
    const auto v = values(name);
    if (v.size() != 1)
        throw std::out_of_range("the model's table " + std::string(name) + " is not one value");
    return v[0];
}

std::size_t ModelData::count(std::string_view name) const {
    const float v = value(name);
    // NaN fails `v >= 0` and is refused with the negatives; 2.5 is refused because its floor is 2.
    if (!(v >= 0) || std::floor(v) != v)
        throw std::out_of_range("the model's table " + std::string(name) +
                                " is not a whole number");
    return static_cast<std::size_t>(v);
}

}  // namespace quillmere
