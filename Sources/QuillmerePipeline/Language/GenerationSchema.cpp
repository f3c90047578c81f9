/*
 * Builds schemas as trees of immutable nodes and walks them in two ways: one writes the JSON
 * Schema form, the other checks a JSON value. The factory functions fill a local node, then move
 * it behind a shared pointer to const, so copies of a schema share one node. Both walks recurse
 * through elements and properties and must agree on bounds, required properties and extra keys.
 */
#include "QuillmerePipeline/Language/GenerationSchema.hpp"

#include <algorithm>

namespace quillmere {

// One record serves all three types, and `type` tells which fields count: `element` and the bounds
// for arrays, `name` and `properties` for objects, none of them for strings.
struct GenerationSchema::Node {
    Type type = Type::string;
    std::string name;
    std::vector<Property> properties;
    std::optional<GenerationSchema> element;
    std::optional<std::size_t> minimum;
    std::optional<std::size_t> maximum;
};

GenerationSchema GenerationSchema::string_() {
    return GenerationSchema(std::make_shared<const Node>());
}

GenerationSchema GenerationSchema::array(GenerationSchema element,
                                         std::optional<std::size_t> minimum,
                                         std::optional<std::size_t> maximum) {
    Node node;
    node.type = Type::array;
    node.element = std::move(element);
    node.minimum = minimum;
    node.maximum = maximum;
    return GenerationSchema(std::make_shared<const Node>(std::move(node)));
}

GenerationSchema GenerationSchema::object(std::string name, std::vector<Property> properties) {
    Node node;
    node.type = Type::object;
    node.name = std::move(name);
    node.properties = std::move(properties);
    return GenerationSchema(std::make_shared<const Node>(std::move(node)));
}

GenerationSchema::Type GenerationSchema::type() const { return node_->type; }
const std::string& GenerationSchema::name() const { return node_->name; }
const std::vector<GenerationSchema::Property>& GenerationSchema::properties() const {
    return node_->properties;
}
// Dereferences the optional unchecked, so callers must first see that `type()` is array; for the
// other types it is empty and the access is undefined.
const GenerationSchema& GenerationSchema::element() const { return *node_->element; }
std::optional<std::size_t> GenerationSchema::minimum() const { return node_->minimum; }
std::optional<std::size_t> GenerationSchema::maximum() const { return node_->maximum; }

nlohmann::ordered_json GenerationSchema::jsonSchema() const {
    nlohmann::ordered_json j;
    switch (node_->type) {
    case Type::string:
        j["type"] = "string";
        break;
    case Type::array:
        j["type"] = "array";
        j["items"] = node_->element->jsonSchema();
        if (node_->minimum)
            j["minItems"] = *node_->minimum;
        if (node_->maximum)
            j["maxItems"] = *node_->maximum;
        break;
    case Type::object: {
        j["type"] = "object";
        if (!node_->name.empty())
            j["title"] = node_->name;
        auto properties = nlohmann::ordered_json::object();
        // Created as an array up front so that an object without required properties writes `[]`;
        // a default JSON value would write null.
        auto required = nlohmann::ordered_json::array();
        for (const auto& p : node_->properties) {
            // The description belongs to the property, not to its schema, so it is added to this
            // fresh JSON and one schema can serve two properties with different descriptions.
            auto property = p.schema.jsonSchema();
            if (!p.description.empty())
                property["description"] = p.description;
            properties[p.name] = std::move(property);
            if (p.required)
                required.push_back(p.name);
        }
        j["properties"] = std::move(properties);
        j["required"] = std::move(required);
        j["additionalProperties"] = false;
        break;
    }
    }
    return j;
}

// Stops at the first misfit and builds its path while the recursion unwinds. If `topics` is an
// array of strings whose second element is a number, the string check gives "not a string", the
// array puts "[1]: " before it, and the object returns "topics: [1]: not a string".
std::optional<std::string> GenerationSchema::mismatch(const Json& value) const {
    switch (node_->type) {
    case Type::string:
        if (!value.is_string())
            return "not a string";
        return std::nullopt;
    case Type::array: {
        if (!value.is_array())
            return "not an array";
        if (node_->minimum && value.size() < *node_->minimum)
            return "fewer than " + std::to_string(*node_->minimum) + " elements";
        if (node_->maximum && value.size() > *node_->maximum)
            return "more than " + std::to_string(*node_->maximum) + " elements";
        for (std::size_t i = 0; i < value.size(); ++i)
            if (auto why = node_->element->mismatch(value[i]))
                return "[" + std::to_string(i) + "]: " + *why;
        return std::nullopt;
    }
    case Type::object: {
        if (!value.is_object())
            return "not an object";
        for (const auto& p : node_->properties) {
            auto it = value.find(p.name);
            if (it == value.end()) {
                if (p.required)
                    return p.name + ": missing";
                continue;
            }
            if (auto why = p.schema.mismatch(*it))
                return p.name + ": " + *why;
        }
        // Runs after the declared properties, so a missing or wrong one is reported ahead of an
        // unknown key. This is the checking side of `additionalProperties: false`.
        for (auto entry = value.begin(); entry != value.end(); ++entry) {
            const auto& key = entry.key();
            const bool known = std::any_of(node_->properties.begin(), node_->properties.end(),
                                           [&key](const Property& p) { return p.name == key; });
            if (!known)
                return key + ": not in the schema";
        }
        return std::nullopt;
    }
    }
    return "unknown schema";
}

}  // namespace quillmere
