#pragma once

#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "QuillmereCore/Text/Json.hpp"

namespace quillmere {

/// A schema for guided generation, built at run time: a named object with ordered, described
/// properties, an array of an element schema with optional bounds, or a plain string. Values are
/// cheap to copy and immutable.
class GenerationSchema {
public:
    enum class Type { object, array, string };
    struct Property;

    /// A plain string.
    static GenerationSchema string_();
    /// An array of `element`, with at least `minimum` and at most `maximum` elements when given.
    static GenerationSchema array(GenerationSchema element,
                                  std::optional<std::size_t> minimum = std::nullopt,
                                  std::optional<std::size_t> maximum = std::nullopt);
    /// A named object whose properties keep the given order.
    static GenerationSchema object(std::string name, std::vector<Property> properties);

    Type type() const;
    const std::string& name() const;                  // objects only; empty otherwise
    const std::vector<Property>& properties() const;  // objects only
    const GenerationSchema& element() const;          // arrays only
    std::optional<std::size_t> minimum() const;       // arrays only
    std::optional<std::size_t> maximum() const;       // arrays only

    /// The JSON Schema form, properties in their order, every object closed to other keys.
    nlohmann::ordered_json jsonSchema() const;

    /// Why the value does not fit the schema ("topics: more than 2 elements"), or absent when it
    /// fits: objects need every required property and no other, arrays their bounds, strings
    /// strings.
    std::optional<std::string> mismatch(const Json& value) const;

private:
    struct Node;
    explicit GenerationSchema(std::shared_ptr<const Node> node) : node_(std::move(node)) {}
    std::shared_ptr<const Node> node_;
};

struct GenerationSchema::Property {
    std::string name;
    std::string description;
    GenerationSchema schema;
    bool required = true;
};

}  // namespace quillmere
