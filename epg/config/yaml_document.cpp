/*
 * Turns YAML text into a graph of nodes by pulling libyaml events one at a time and handing them
 * to a composer until the stream ends. The composer keeps a stack of open collections: a new node
 * joins the innermost one, or becomes a document root when the stack is empty. The stream owns the
 * nodes, while the roots, items, stack and anchor table hold plain pointers to them. A syntax
 * fault leaves parse_yaml as a YamlSyntaxError, and the partly built stream is discarded.
 */
#include "epg/config/yaml_document.hpp"

#include <yaml.h>

#include <cstddef>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace epg::config {
namespace {

YamlMark mark_of(const yaml_mark_t& mark) { return YamlMark{mark.line, mark.column, mark.index}; }

std::string text_of(const yaml_char_t* text) {
  return text == nullptr ? std::string() : std::string(reinterpret_cast<const char*>(text));
}

class Parser {
 public:
  // libyaml keeps a pointer to the bytes and does not copy them, so text must outlive the parser.
  // Setting the encoding turns off its own detection.
  explicit Parser(std::string_view text) {
    yaml_parser_initialize(&parser_);
    yaml_parser_set_encoding(&parser_, YAML_UTF8_ENCODING);
    yaml_parser_set_input_string(&parser_, reinterpret_cast<const unsigned char*>(text.data()),
                                 text.size());
  }
  ~Parser() { yaml_parser_delete(&parser_); }
  Parser(const Parser&) = delete;
  Parser& operator=(const Parser&) = delete;

  // The next event, or a YamlSyntaxError.
  void next(yaml_event_t& event) {
    if (yaml_parser_parse(&parser_, &event) != 0) return;
    std::string message = parser_.problem == nullptr ? "cannot be parsed" : parser_.problem;
    if (parser_.error == YAML_READER_ERROR) {
      // The reader counts bytes, not lines: the caller turns the offset into a place.
      throw YamlSyntaxError(message, YamlMark{0, 0, parser_.problem_offset}, true);
    }
    // Joins the two halves of libyaml's message, for example "did not find expected key" and
    // "while parsing a block mapping".
    if (parser_.context != nullptr) message += std::string(" ") + parser_.context;
    throw YamlSyntaxError(message, mark_of(parser_.problem_mark));
  }

 private:
  yaml_parser_t parser_{};
};

class Event {
 public:
  Event() = default;
  // The event starts zeroed, so there is nothing to free when the parse failed before filling it
  // in.
  ~Event() { yaml_event_delete(&event_); }
  Event(const Event&) = delete;
  Event& operator=(const Event&) = delete;
  yaml_event_t& get() { return event_; }

 private:
  yaml_event_t event_{};
};

// Builds the nodes from the events, one collection open per level.
class Composer {
 public:
  explicit Composer(YamlStream& stream) : stream_(stream) {}

  void scalar(const yaml_event_t& e) {
    YamlNode& node = make(YamlNode::Kind::kScalar, e.data.scalar.tag, e);
    node.plain = e.data.scalar.style == YAML_PLAIN_SCALAR_STYLE;
    // The length is passed because a double-quoted scalar may hold a NUL byte, which would end a C
    // string early.
    node.text.assign(reinterpret_cast<const char*>(e.data.scalar.value), e.data.scalar.length);
    node.end = mark_of(e.end_mark);
    name(e.data.scalar.anchor, node);
    add(node);
  }

  void open(YamlNode::Kind kind, const yaml_char_t* tag, const yaml_char_t* anchor,
            const yaml_event_t& e) {
    if (open_.size() >= kMaxYamlDepth) {
      throw YamlSyntaxError(
          "collections nested more than " + std::to_string(kMaxYamlDepth) + " deep",
          mark_of(e.start_mark));
    }
    // The order matters: the node is named before its contents arrive, so `&a [*a]` can refer to
    // itself, and it is added before it is pushed, or it would become its own item.
    YamlNode& node = make(kind, tag, e);
    name(anchor, node);
    add(node);
    open_.push_back(&node);
  }

  void close(const yaml_event_t& e) {
    open_.back()->end = mark_of(e.end_mark);
    open_.pop_back();
  }

  void alias(const yaml_event_t& e) {
    const std::string anchor = text_of(e.data.alias.anchor);
    const auto found = anchors_.find(anchor);
    if (found == anchors_.end()) {
      throw YamlSyntaxError("found undefined alias '" + anchor + "'", mark_of(e.start_mark));
    }
    // The parent gets the anchored node itself, not a copy, so one node can sit under several
    // parents.
    add(*found->second);
  }

  // Anchors hold within one document.
  void start_document() { anchors_.clear(); }

 private:
  YamlNode& make(YamlNode::Kind kind, const yaml_char_t* tag, const yaml_event_t& e) {
    // Nodes are allocated one by one, so their addresses stay the same when the vector grows.
    stream_.nodes.push_back(std::make_unique<YamlNode>());
    YamlNode& node = *stream_.nodes.back();
    node.kind = kind;
    node.tag = text_of(tag);
    node.start = mark_of(e.start_mark);
    node.end = node.start;
    return node;
  }

  void name(const yaml_char_t* anchor, const YamlNode& node) {
    // A repeated anchor replaces the earlier one for later aliases; aliases already resolved keep
    // the old node.
    if (anchor != nullptr) anchors_[text_of(anchor)] = &node;
  }

  void add(const YamlNode& node) {
    if (open_.empty()) {
      stream_.documents.push_back(&node);
    } else {
      open_.back()->items.push_back(&node);
    }
  }

  YamlStream& stream_;
  std::vector<YamlNode*> open_;
  std::map<std::string, const YamlNode*> anchors_;
};

// Hands one event to the composer; false at the end of the stream.
bool compose(Composer& composer, const yaml_event_t& e) {
  switch (e.type) {
    case YAML_STREAM_END_EVENT:
      return false;
    case YAML_DOCUMENT_START_EVENT:
      composer.start_document();
      break;
    case YAML_SCALAR_EVENT:
      composer.scalar(e);
      break;
    case YAML_SEQUENCE_START_EVENT:
      composer.open(YamlNode::Kind::kSequence, e.data.sequence_start.tag,
                    e.data.sequence_start.anchor, e);
      break;
    case YAML_MAPPING_START_EVENT:
      composer.open(YamlNode::Kind::kMapping, e.data.mapping_start.tag, e.data.mapping_start.anchor,
                    e);
      break;
    case YAML_SEQUENCE_END_EVENT:
    case YAML_MAPPING_END_EVENT:
      composer.close(e);
      break;
    case YAML_ALIAS_EVENT:
      composer.alias(e);
      break;
    default:
      break;
  }
  return true;
}

}  // namespace

YamlStream parse_yaml(std::string_view text) {
  YamlStream stream;
  Parser parser(text);
  Composer composer(stream);
  for (;;) {
    Event event;
    parser.next(event.get());
    if (!compose(composer, event.get())) break;
  }
  return stream;
}

}  // namespace epg::config
