#pragma once

#include <memory>
#include <string>

namespace quillmere {

/// The order a file browser shows: numbers inside names compared by value, letter case ignored,
/// in the rules of the current locale. Texts the collation holds equal fall back to byte order,
/// so the order is total. Making one is costly; keep it for a whole sort.
class NaturalOrder {
public:
    NaturalOrder();
    ~NaturalOrder();
    NaturalOrder(const NaturalOrder&) = delete;
    NaturalOrder& operator=(const NaturalOrder&) = delete;

    bool operator()(const std::string& a, const std::string& b) const;

private:
    struct Collation;  // the ICU collator, kept out of this header
    std::unique_ptr<Collation> collation_;
};

}  // namespace quillmere
