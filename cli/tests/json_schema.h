// Checks a JSON value against a JSON Schema, for the keywords pimgr's schema
// uses: $ref (within the document), type, enum, const, pattern, properties,
// required, additionalProperties, patternProperties, items, oneOf. Any other
// keyword fails the check, so that the schema cannot say more than is tested.
#ifndef CLI_TESTS_JSON_SCHEMA_H
#define CLI_TESTS_JSON_SCHEMA_H

#include <regex>
#include <set>
#include <string>

#include <nlohmann/json.hpp>

namespace clitest {

class SchemaCheck {
public:
    explicit SchemaCheck(nlohmann::json schema) : root_(std::move(schema)) {}

    // Empty when value fits, else where and why it does not.
    std::string Problems(const nlohmann::json &value) const { return Check(root_, value, "$"); }

private:
    using json = nlohmann::json;

    static bool HasType(const json &value, const std::string &type) {
        if (type == "object") return value.is_object();
        if (type == "array") return value.is_array();
        if (type == "string") return value.is_string();
        if (type == "integer") return value.is_number_integer();
        if (type == "number") return value.is_number();
        if (type == "boolean") return value.is_boolean();
        if (type == "null") return value.is_null();
        return false;
    }

    const json &Resolve(const std::string &reference) const {
        static const std::string prefix = "#/$defs/";
        return root_.at("$defs").at(reference.substr(prefix.size()));
    }

    std::string CheckType(const json &schema, const json &value, const std::string &at) const {
        json types = schema["type"].is_array() ? schema["type"] : json::array({schema["type"]});
        for (const auto &type : types) {
            if (HasType(value, type.get<std::string>())) return "";
        }
        return at + ": not of type " + schema["type"].dump() + ": " + value.dump() + "\n";
    }

    std::string CheckObject(const json &schema, const json &value, const std::string &at) const {
        std::string problems;
        const json required = schema.contains("required") ? schema["required"] : json::array();
        const json patterns = schema.contains("patternProperties") ? schema["patternProperties"] : json::object();
        for (const auto &key : required) {
            if (!value.contains(key.get<std::string>())) problems += at + ": missing " + key.dump() + "\n";
        }
        for (const auto &[key, item] : value.items()) {
            std::string where = at + "." + key;
            if (schema.contains("properties") && schema["properties"].contains(key)) {
                problems += Check(schema["properties"][key], item, where);
                continue;
            }
            bool matched = false;
            for (const auto &[pattern, sub] : patterns.items()) {
                if (!std::regex_search(key, std::regex(pattern))) continue;
                matched = true;
                problems += Check(sub, item, where);
            }
            if (!matched && schema.contains("additionalProperties")) {
                const json &extra = schema["additionalProperties"];
                problems += extra.is_boolean() ? (extra.get<bool>() ? "" : where + ": not in the schema\n")
                                               : Check(extra, item, where);
            }
        }
        return problems;
    }

    std::string CheckOneOf(const json &schema, const json &value, const std::string &at) const {
        int fits = 0;
        std::string all;
        for (const auto &option : schema["oneOf"]) {
            std::string problems = Check(option, value, at);
            fits += problems.empty() ? 1 : 0;
            all += problems;
        }
        return fits == 1 ? "" : at + ": fits " + std::to_string(fits) + " of the oneOf choices\n" + all;
    }

    std::string Check(const json &schema, const json &value, const std::string &at) const {
        static const std::set<std::string> known = {
            "$schema", "$id",   "$defs",   "$ref",       "title",    "description",          "type",
            "enum",    "const", "pattern", "properties", "required", "additionalProperties", "patternProperties",
            "items",   "oneOf"};
        for (const auto &[keyword, unused] : schema.items()) {
            if (known.count(keyword) == 0) return at + ": the schema uses " + keyword + ", which is not checked\n";
        }
        if (schema.contains("$ref")) return Check(Resolve(schema["$ref"]), value, at);
        if (schema.contains("oneOf")) return CheckOneOf(schema, value, at);
        if (schema.contains("type")) {
            std::string problem = CheckType(schema, value, at);
            if (!problem.empty()) return problem;
        }
        if (schema.contains("const") && value != schema["const"]) return at + ": not " + schema["const"].dump() + "\n";
        if (schema.contains("enum")) {
            bool listed = false;
            for (const auto &option : schema["enum"]) listed = listed || option == value;
            if (!listed) return at + ": " + value.dump() + " is not one of " + schema["enum"].dump() + "\n";
        }
        if (schema.contains("pattern") && value.is_string() &&
            !std::regex_search(value.get<std::string>(), std::regex(schema["pattern"].get<std::string>()))) {
            return at + ": " + value.dump() + " does not match " + schema["pattern"].dump() + "\n";
        }
        std::string problems;
        if (value.is_object()) problems += CheckObject(schema, value, at);
        if (value.is_array() && schema.contains("items")) {
            for (std::size_t index = 0; index < value.size(); ++index) {
                problems += Check(schema["items"], value[index], at + "[" + std::to_string(index) + "]");
            }
        }
        return problems;
    }

    json root_;
};

}  // namespace clitest

#endif
