/*
 * Turns the YAML text of a web configuration into a web_config, or into one line of detail that
 * says where and why it was refused. parse_web_config first has tree_reader build a tree of nodes
 * from libyaml's events, then hands the value of each known top-level key to read_tls or
 * read_users. These check the keys before they use the values, and stop at the first fault. Nodes
 * carry their line number for that purpose. Messages quote names from the file through shown,
 * which keeps odd or hash-like text out of them. File paths are joined to the base directory here
 * but not opened.
 */
#include "web_config.h"

#include <yaml.h>

#include <cstring>
#include <memory>

namespace mexpo::http {

namespace {

// A YAML node as far as the configuration needs: a scalar, a mapping (its
// keys scalars), a sequence (only to say it is one), or null.
struct node {
    // null is the default, so a root that no event has filled reads as an empty file.
    enum kind_t { null, scalar, mapping, sequence } kind = null;
    std::string text;  // a scalar's value
    // Counted from 1; libyaml's marks count from 0, hence the + 1 wherever a line is taken from
    // one.
    std::size_t line = 0;
    // Kept in file order, duplicates included; check_keys has to run before a key is relied on to
    // be unique.
    std::vector<std::pair<node, node>> members;  // a mapping's keys and values
};

// Bounds the recursion of build, and so the stack a hostile or broken file can use. The root has
// depth 0 and a value under tls_server_config depth 2, so valid files stay far below it.
constexpr int kMaxDepth = 32;

// A key or user name as a detail shows it: printable ASCII up to 64
// characters without '$' (a hash put in the wrong place stays out of it),
// else words that only point at the line.
std::string shown(const std::string &text, const char *otherwise) {
    bool plain = !text.empty() && text.size() <= 64;
    // Bytes from 0x80 up fail in either case: a signed char makes them negative, an unsigned one
    // puts them above 0x7f.
    for (char c : text) plain = plain && c >= 0x20 && c < 0x7f && c != '$';
    return plain ? "\"" + text + "\"" : otherwise;
}

std::string at_line(std::size_t line, const std::string &what) {
    return "line " + std::to_string(line) + ": " + what;
}

// The events of one node, depth first, into a tree.
class tree_reader {
public:
    // The parser keeps a pointer into text and reads it as events are asked for, so text must
    // outlive the reader.
    explicit tree_reader(std::string_view text) {
        ready_ = yaml_parser_initialize(&parser_) != 0;
        if (ready_)
            yaml_parser_set_input_string(&parser_, reinterpret_cast<const unsigned char *>(text.data()),
                                         text.size());
    }
    ~tree_reader() {
        // The parser is deleted only if its initialization succeeded.
        if (ready_) yaml_parser_delete(&parser_);
    }
    tree_reader(const tree_reader &) = delete;
    tree_reader &operator=(const tree_reader &) = delete;

    // The document's root (null for an empty file); false with detail.
    bool read(node &root, std::string &detail) {
        // A constructor cannot return a failure, so a failed initialization is reported here, on
        // first use.
        if (!ready_) {
            detail = "out of memory";
            return false;
        }
        yaml_event_t event;
        if (!next(event, detail)) return false;  // stream start
        yaml_event_delete(&event);
        if (!next(event, detail)) return false;
        // An empty file, or one with comments alone, has a stream but no document; root keeps its
        // null kind and the read succeeds.
        if (event.type == YAML_STREAM_END_EVENT) {
            yaml_event_delete(&event);
            return true;  // no document at all
        }
        yaml_event_delete(&event);  // document start
        if (!next(event, detail)) return false;
        // build takes over the event and deletes it on success and on failure, so it must not be
        // deleted again here.
        bool ok = build(event, root, 0, detail);
        if (!ok) return false;
        if (!next(event, detail)) return false;  // document end
        yaml_event_delete(&event);
        // One event past the document's end must close the stream; a second document after "---"
        // shows up here and is refused rather than ignored.
        if (!next(event, detail)) return false;
        bool end = event.type == YAML_STREAM_END_EVENT;
        // Taken before the delete, which clears the event.
        std::size_t line = event.start_mark.line + 1;
        yaml_event_delete(&event);
        if (!end) {
            detail = at_line(line, "more than one YAML document");
            return false;
        }
        return true;
    }

private:
    // On true the caller owns event and has to delete it or pass it to build; on false there is
    // nothing to delete.
    bool next(yaml_event_t &event, std::string &detail) {
        if (yaml_parser_parse(&parser_, &event) != 0) return true;
        // libyaml's problem texts are fixed words, never the file's content.
        detail = at_line(parser_.problem_mark.line + 1,
                         std::string("not YAML: ") + (parser_.problem ? parser_.problem : "unreadable"));
        return false;
    }

    // Builds the node that event starts; deletes event.
    bool build(yaml_event_t &event, node &out, int depth, std::string &detail) {
        // Noted first because the messages below need the line after the event is gone.
        out.line = event.start_mark.line + 1;
        if (depth > kMaxDepth) {
            yaml_event_delete(&event);
            detail = at_line(out.line, "nested too deeply");
            return false;
        }
        switch (event.type) {
        // Without aliases the tree cannot grow beyond what the file spells out, and no node is
        // shared.
        case YAML_ALIAS_EVENT:
            yaml_event_delete(&event);
            detail = at_line(out.line, "aliases are not supported");
            return false;
        case YAML_SCALAR_EVENT: {
            const auto &s = event.data.scalar;
            out.text.assign(reinterpret_cast<const char *>(s.value), s.length);
            bool plain = s.style == YAML_PLAIN_SCALAR_STYLE;
            // Only an unquoted word can be null: cert_file: ~ gives null, while cert_file: "~"
            // names a file called ~. The kind is settled before the delete because s refers into
            // the event.
            out.kind = plain && (out.text.empty() || out.text == "~" || out.text == "null" ||
                                 out.text == "Null" || out.text == "NULL")
                           ? node::null
                           : node::scalar;
            yaml_event_delete(&event);
            return true;
        }
        case YAML_SEQUENCE_START_EVENT:
        case YAML_MAPPING_START_EVENT: {
            bool mapping = event.type == YAML_MAPPING_START_EVENT;
            out.kind = mapping ? node::mapping : node::sequence;
            yaml_event_delete(&event);
            for (;;) {
                yaml_event_t child;
                if (!next(child, detail)) return false;
                // Nested nodes consume their own end events inside the recursive build, so an end
                // seen here belongs to this node.
                if (child.type == YAML_MAPPING_END_EVENT || child.type == YAML_SEQUENCE_END_EVENT) {
                    yaml_event_delete(&child);
                    return true;
                }
                node key;
                // In a mapping this child is the key and the next event starts its value; in a
                // sequence it is an item.
                if (!build(child, key, depth + 1, detail)) return false;
                // Items are still built before they are dropped, so an alias or too deep a nesting
                // inside a sequence fails the read.
                if (!mapping) continue;  // a sequence's items are not kept
                yaml_event_t value_event;
                if (!next(value_event, detail)) return false;
                node value;
                if (!build(value_event, value, depth + 1, detail)) return false;
                out.members.emplace_back(std::move(key), std::move(value));
            }
        }
        default:
            yaml_event_delete(&event);
            detail = at_line(out.line, "unexpected YAML");
            return false;
        }
    }

    yaml_parser_t parser_;
    bool ready_ = false;
};

// The keys of a mapping, each once and a text.
bool check_keys(const node &mapping, const std::string &where, std::string &detail) {
    for (std::size_t i = 0; i < mapping.members.size(); ++i) {
        const node &key = mapping.members[i].first;
        // Refuses null keys as well as nested ones, so the readers can use key.text without a look
        // at its kind.
        if (key.kind != node::scalar) {
            detail = at_line(key.line, where + "a key must be a text");
            return false;
        }
        // Compares with the keys before it, so the line reported is that of the second occurrence.
        // All of those have passed the scalar test.
        for (std::size_t j = 0; j < i; ++j) {
            if (mapping.members[j].first.text == key.text) {
                detail = at_line(key.line, where + shown(key.text, "a key") + " is given twice");
                return false;
            }
        }
    }
    return true;
}

// A text value (null: empty). False for mappings and sequences.
bool text_value(const node &value, const std::string &name, std::string &out, std::string &detail) {
    // Callers treat an empty result as not given, so "key_file:" with nothing after it counts the
    // same as no key_file at all.
    if (value.kind == node::mapping || value.kind == node::sequence) {
        detail = at_line(value.line, name + " must be a text");
        return false;
    }
    out = value.kind == node::null ? std::string() : value.text;
    return true;
}

// Adds no separator, so base_dir has to end in a slash: "conf/" and "a.pem" give "conf/a.pem", but
// "conf" would give "confa.pem". An empty name stays empty, and so still reads as not given.
std::string joined(std::string_view base_dir, const std::string &file) {
    if (file.empty() || file[0] == '/') return file;
    return std::string(base_dir) + file;
}

// Works in two passes: the loop stores texts, then the checks below judge them together, since the
// keys may come in any order.
bool read_tls(const node &tls, std::string_view base_dir, web_config &out, std::string &detail) {
    const std::string where = "tls_server_config: ";
    // A bare "tls_server_config:" is accepted and leaves out untouched.
    if (tls.kind == node::null) return true;
    if (tls.kind != node::mapping) {
        detail = at_line(tls.line, "tls_server_config must be a mapping");
        return false;
    }
    if (!check_keys(tls, where, detail)) return false;
    std::string auth_type, min_version;
    // Start at the section's line and move to the value's line once the key is seen, so that
    // checks after the loop can still point at it.
    std::size_t auth_line = tls.line, version_line = tls.line;
    for (const auto &[key, value] : tls.members) {
        const std::string &k = key.text;
        // File names go straight into out; auth_type and min_version go into locals because they
        // have to be turned into enum values first.
        std::string *target = k == "cert_file"        ? &out.cert_file
                              : k == "key_file"       ? &out.key_file
                              : k == "client_ca_file" ? &out.client_ca_file
                              : k == "client_auth_type" ? &auth_type
                              : k == "min_version"      ? &min_version
                                                        : nullptr;
        if (target == nullptr) {
            // Both kinds of key fail the load; the split only decides whether the message says not
            // supported or not known.
            bool known = k == "max_version" || k == "cipher_suites" || k == "curve_preferences" ||
                         k == "prefer_server_cipher_suites" || k == "cert" || k == "key" ||
                         k == "client_allowed_sans";
            detail = at_line(key.line, where + shown(k, "a key") + (known ? " is not supported" : " is not a known key"));
            return false;
        }
        if (!text_value(value, where + k, *target, detail)) return false;
        if (target == &auth_type) auth_line = value.line;
        if (target == &min_version) version_line = value.line;
    }
    if (auth_type.empty() || auth_type == "NoClientCert") {
        out.auth = client_auth::none;
    } else if (auth_type == "VerifyClientCertIfGiven") {
        out.auth = client_auth::verify_if_given;
    } else if (auth_type == "RequireAndVerifyClientCert") {
        out.auth = client_auth::require_and_verify;
    } else if (auth_type == "RequestClientCert" || auth_type == "RequireAnyClientCert") {
        // Refused instead of mapped to a near mode: these two names ask for a certificate without
        // verifying it, which client_certificate_ok has no mode for.
        detail = at_line(auth_line, where + "client_auth_type " + auth_type +
                                        " is not supported: client certificates are always verified "
                                        "(VerifyClientCertIfGiven, RequireAndVerifyClientCert)");
        return false;
    } else {
        detail = at_line(auth_line, where + "client_auth_type is not one of NoClientCert, "
                                            "VerifyClientCertIfGiven, RequireAndVerifyClientCert");
        return false;
    }
    if (min_version.empty() || min_version == "TLS12") {
        out.min_version = tls_version::tls12;
    } else if (min_version == "TLS13") {
        out.min_version = tls_version::tls13;
    } else if (min_version == "TLS10" || min_version == "TLS11") {
        detail = at_line(version_line, where + "min_version " + min_version + " is not served: TLS12 at least");
        return false;
    } else {
        detail = at_line(version_line, where + "min_version is not one of TLS12, TLS13");
        return false;
    }
    bool cert = !out.cert_file.empty(), key = !out.key_file.empty();
    // One without the other is an error; both missing is settled by the next check.
    if (cert != key) {
        detail = at_line(tls.line, where + (cert ? "key_file is missing" : "cert_file is missing"));
        return false;
    }
    // An empty section is fine and means no TLS, but settings that need TLS are not. "min_version:
    // TLS12" alone fails although it equals the default, because the text was given;
    // "client_auth_type: NoClientCert" alone passes.
    if (!cert && (out.auth != client_auth::none || !out.client_ca_file.empty() || !min_version.empty())) {
        detail = at_line(tls.line, where + "cert_file and key_file are missing");
        return false;
    }
    // The reverse is allowed: a client_ca_file without client verification is accepted, and
    // load_tls then does not read it.
    if (out.auth != client_auth::none && out.client_ca_file.empty()) {
        detail = at_line(auth_line, where + "client_auth_type " + auth_type + " needs client_ca_file");
        return false;
    }
    // Both names are known to be given or missing together by now, so cert stands for the pair.
    out.tls = cert;
    out.cert_file = joined(base_dir, out.cert_file);
    out.key_file = joined(base_dir, out.key_file);
    out.client_ca_file = joined(base_dir, out.client_ca_file);
    return true;
}

// The users and their hashes. A hash never goes into the detail: only the
// user's name and the line.
bool read_users(const node &users, web_config &out, std::string &detail) {
    const std::string where = "basic_auth_users: ";
    if (users.kind == node::null) return true;
    if (users.kind != node::mapping) {
        detail = at_line(users.line, "basic_auth_users must be a mapping of user names to bcrypt hashes");
        return false;
    }
    if (!check_keys(users, where, detail)) return false;
    for (const auto &[key, value] : users.members) {
        const std::string &name = key.text;
        // Basic authentication sends name and password joined by a colon and splits at the first
        // one, so a name with a colon could not match. An empty name gets this far only when
        // quoted, as a bare one is null and stopped by check_keys.
        if (name.empty() || name.find(':') != std::string::npos) {
            detail = at_line(key.line, where + "a user name must be a text without ':'");
            return false;
        }
        std::string user = "user " + shown(name, "on this line");
        if (value.kind != node::scalar) {
            detail = at_line(value.line, where + user + ": the value must be a bcrypt hash");
            return false;
        }
        if (!is_bcrypt_hash(value.text)) {
            detail = at_line(value.line, where + user +
                                             ": not a bcrypt hash (60 characters: version 2a, 2b or 2y, cost 04 to 31, "
                                             "salt and hash)");
            return false;
        }
        // Users are added as they pass, so a later bad entry leaves the earlier ones in out.
        out.users.emplace_back(name, value.text);
    }
    return true;
}

}  // namespace

// Checks the form alone, with no password involved. The 60 characters are 7 of prefix, such as
// "$2b$12$", then 22 of salt and 31 of hash.
bool is_bcrypt_hash(std::string_view text) {
    // The length is tested first, which keeps the fixed indexes below in range.
    if (text.size() != 60 || text[0] != '$' || text[1] != '2' || text[3] != '$' || text[6] != '$') return false;
    if (text[2] != 'a' && text[2] != 'b' && text[2] != 'y') return false;
    if (text[4] < '0' || text[4] > '9' || text[5] < '0' || text[5] > '9') return false;
    // "$2b$12$" gives 1 * 10 + 2 = 12 and passes; "03" gives 3 and fails.
    int cost = (text[4] - '0') * 10 + (text[5] - '0');
    if (cost < 4 || cost > 31) return false;
    // Starts after the prefix, so another '$' in salt or hash is refused.
    for (char c : text.substr(7)) {
        bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' || c == '/';
        if (!ok) return false;
    }
    return true;
}

// out is reset at the start but may be partly filled after a failure, so it should be used only
// when true comes back. On success detail is not touched.
bool parse_web_config(std::string_view text, std::string_view base_dir, web_config &out, std::string &detail) {
    out = web_config();
    node root;
    {
        // The parser is gone once this block ends; the nodes hold their own copies of the texts.
        tree_reader reader(text);
        if (!reader.read(root, detail)) return false;
    }
    // An empty file is valid and leaves the default configuration.
    if (root.kind == node::null) return true;
    if (root.kind != node::mapping) {
        detail = at_line(root.line, "the file must be a mapping (tls_server_config, basic_auth_users)");
        return false;
    }
    if (!check_keys(root, "", detail)) return false;
    for (const auto &[key, value] : root.members) {
        if (key.text == "tls_server_config") {
            if (!read_tls(value, base_dir, out, detail)) return false;
        } else if (key.text == "basic_auth_users") {
            if (!read_users(value, out, detail)) return false;
        } else if (key.text == "http_server_config") {
            detail = at_line(key.line, "http_server_config is not supported");
            return false;
        } else {
            detail = at_line(key.line, shown(key.text, "a key") + " is not a known key (tls_server_config, basic_auth_users)");
            return false;
        }
    }
    return true;
}

}  // namespace mexpo::http
