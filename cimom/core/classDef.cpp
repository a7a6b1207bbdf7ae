// classDef.cpp: a reader for the small subset of MOF that the built-in class
// uses: comments, qualifier lists (Key and Description are kept), string
// values made of adjacent literals, one class with an optional superclass,
// and string or boolean properties.
#include "classDef.h"

#include <strings.h>

#include <cctype>
#include <stdexcept>

namespace cimom {
namespace {

struct Token {
    enum Kind { End, Ident, Text, Punct } kind;
    std::string text;
    int line;
};

class Lexer {
public:
    explicit Lexer(std::string_view text) : text_(text) {}

    // Next token; a Punct token of "?" marks something the reader cannot take.
    Token next() {
        skipBlanksAndComments();
        if (pos_ >= text_.size()) return {Token::End, "", line_};
        char c = text_[pos_];
        if (std::isalpha(static_cast<unsigned char>(c)) || c == '_') return identifier();
        if (c == '"') return literal();
        ++pos_;
        if (std::string_view("[](){};,:=").find(c) != std::string_view::npos)
            return {Token::Punct, std::string(1, c), line_};
        return {Token::Punct, "?", line_};
    }

private:
    void skipBlanksAndComments() {
        while (pos_ < text_.size()) {
            char c = text_[pos_];
            if (c == '\n') ++line_;
            if (std::isspace(static_cast<unsigned char>(c))) {
                ++pos_;
            } else if (text_.substr(pos_, 2) == "//") {
                while (pos_ < text_.size() && text_[pos_] != '\n') ++pos_;
            } else if (text_.substr(pos_, 2) == "/*") {
                size_t end = text_.find("*/", pos_ + 2);
                for (size_t i = pos_; i < std::min(end, text_.size()); ++i) line_ += text_[i] == '\n';
                pos_ = end == std::string_view::npos ? text_.size() : end + 2;
            } else {
                return;
            }
        }
    }

    Token identifier() {
        size_t start = pos_;
        while (pos_ < text_.size() &&
               (std::isalnum(static_cast<unsigned char>(text_[pos_])) || text_[pos_] == '_'))
            ++pos_;
        return {Token::Ident, std::string(text_.substr(start, pos_ - start)), line_};
    }

    Token literal() {
        std::string value;
        for (++pos_; pos_ < text_.size() && text_[pos_] != '"'; ++pos_) {
            if (text_[pos_] == '\n') return {Token::Punct, "?", line_};
            if (text_[pos_] == '\\' && pos_ + 1 < text_.size()) ++pos_;
            value += text_[pos_];
        }
        if (pos_ >= text_.size()) return {Token::Punct, "?", line_};
        ++pos_;
        return {Token::Text, value, line_};
    }

    std::string_view text_;
    size_t pos_ = 0;
    int line_ = 1;
};

class Reader {
public:
    explicit Reader(std::string_view text) : lexer_(text) { advance(); }

    std::optional<ClassDef> readClass(std::string *error) {
        ClassDef def;
        Qualifiers qualifiers;
        bool ok = readQualifiers(&qualifiers) && expectWord("class") && takeIdent(&def.name) &&
                  optionalSuperclass() && expect("{") && readProperties(&def) && expect("}") &&
                  expect(";") && expectEnd();
        if (ok && def.properties.empty()) fail("the class declares no property");
        def.description = std::move(qualifiers.description);
        if (!error_.empty()) {
            *error = error_;
            return std::nullopt;
        }
        return def;
    }

private:
    void advance() { tok_ = lexer_.next(); }
    bool is(std::string_view punct) const { return tok_.kind == Token::Punct && tok_.text == punct; }

    bool fail(const std::string &what) {
        if (error_.empty()) error_ = "line " + std::to_string(tok_.line) + ": " + what;
        return false;
    }
    bool expect(std::string_view punct) {
        if (!is(punct)) return fail("expected '" + std::string(punct) + "'");
        advance();
        return true;
    }
    bool expectWord(std::string_view word) {
        if (tok_.kind != Token::Ident || strcasecmp(tok_.text.c_str(), std::string(word).c_str()) != 0)
            return fail("expected '" + std::string(word) + "'");
        advance();
        return true;
    }
    bool expectEnd() { return tok_.kind == Token::End || fail("text after the class"); }
    bool takeIdent(std::string *out) {
        if (tok_.kind != Token::Ident) return fail("expected a name");
        *out = tok_.text;
        advance();
        return true;
    }
    bool optionalSuperclass() {
        if (!is(":")) return true;
        advance();
        std::string ignored;
        return takeIdent(&ignored);
    }

    struct Qualifiers {
        bool key = false;
        std::string description;
    };

    // A qualifier list "[Name, Name(value), ...]"; Key and Description are
    // kept, the others read past.
    bool readQualifiers(Qualifiers *out) {
        if (!is("[")) return true;
        advance();
        for (;;) {
            std::string name;
            if (!takeIdent(&name)) return false;
            bool description = strcasecmp(name.c_str(), "Description") == 0;
            if (strcasecmp(name.c_str(), "Key") == 0) out->key = true;
            if (is("(")) {
                advance();
                std::string value;
                if (!readValue(&value)) return false;
                if (description) out->description = std::move(value);
                if (!expect(")")) return false;
            }
            if (is("]")) break;
            if (!expect(",")) return false;
        }
        advance();
        return true;
    }

    // A name, or a text made of one or more adjacent literals.
    bool readValue(std::string *out) {
        if (tok_.kind == Token::Ident) {
            *out = tok_.text;
            advance();
            return true;
        }
        if (tok_.kind != Token::Text) return fail("expected a value");
        for (; tok_.kind == Token::Text; advance()) *out += tok_.text;
        return true;
    }

    bool readProperties(ClassDef *def) {
        while (!is("}")) {
            PropertyDef prop{"", CimType::String, false, ""};
            Qualifiers qualifiers;
            std::string type;
            if (!readQualifiers(&qualifiers) || !takeIdent(&type)) return false;
            prop.key = qualifiers.key;
            prop.description = std::move(qualifiers.description);
            if (strcasecmp(type.c_str(), "string") == 0) {
                prop.type = CimType::String;
            } else if (strcasecmp(type.c_str(), "boolean") == 0) {
                prop.type = CimType::Boolean;
            } else {
                return fail("unsupported type " + type);
            }
            if (!takeIdent(&prop.name)) return false;
            if (def->find(prop.name)) return fail("property " + prop.name + " declared twice");
            if (!expect(";")) return false;
            def->properties.push_back(std::move(prop));
        }
        return true;
    }

    Lexer lexer_;
    Token tok_{Token::End, "", 1};
    std::string error_;
};

} // namespace

const PropertyDef *ClassDef::find(std::string_view propertyName) const noexcept {
    for (const auto &p : properties)
        if (p.name.size() == propertyName.size() &&
            strncasecmp(p.name.c_str(), propertyName.data(), propertyName.size()) == 0)
            return &p;
    return nullptr;
}

std::optional<ClassDef> parseMof(std::string_view text, std::string *error) {
    return Reader(text).readClass(error);
}

const ClassDef &builtInClass() {
    static const ClassDef def = [] {
        std::string error;
        std::optional<ClassDef> parsed = parseMof(builtInClassText(), &error);
        if (!parsed) throw std::logic_error("the built-in class definition: " + error);
        return *std::move(parsed);
    }();
    return def;
}

const char *cimTypeName(CimType type) noexcept {
    return type == CimType::Boolean ? "boolean" : "string";
}

} // namespace cimom
