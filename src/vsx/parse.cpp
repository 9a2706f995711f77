// Decoding of VSX documents with expat. Elements and attributes are matched
// by their local name, whatever their prefix; unknown ones are skipped with
// all their content; a repeated list element appends, a repeated single one
// fills the same record again. A document type declaration is refused at its
// start, so no entity is ever declared, expanded or fetched.
#include <expat.h>

#include <cstring>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/format.h"
#include "base/strconv.h"
#include "base/strings.h"
#include "vsx/doc.h"

namespace tavik::vsx {

namespace {

// The kind of an open element. It decides which children Start accepts and which type the record
// pointer of its frame is cast back to.
enum class El {
  kRoot,
  kSource,
  kMeta,
  kAnalysis,
  kDimension,
  kStyle,
  kAssets,
  kCharacter,
  kLocation,
  kProp,
  kTimeline,
  kScene,
  kShot,
  kCamera,
  kAction,
  kDialogue,
  kAnchor,
  kPrompt,
  kAudio,
  kRender,
  kText,  // a text-only child such as <summary>
};

// One open element. The record pointer has no type of its own, so el must match what it points to;
// kText frames carry null there. The pointers lead into the document being filled. Appending to a
// list may move its earlier elements, which does no harm because those siblings are closed and
// their frames popped: when a second <shot> starts, the innermost frame is the scene.
struct Frame {
  El el;
  void* record;       // the record this element fills
  std::string* text;  // where its own character data goes, or null
};

// "x:name" is matched as "name", as the format never names a namespace of
// its own for elements or attributes.
std::string_view LocalName(const char* name) {
  // "x:name" gives "name", while ":name", "x:" and "a:b:c" come back whole, as they are not one
  // prefix and one local name.
  std::string_view n = name;
  size_t colon = n.find(':');
  if (colon == std::string_view::npos || colon == 0 || colon + 1 == n.size()) return n;
  std::string_view local = n.substr(colon + 1);
  if (local.find(':') != std::string_view::npos) return n;
  return local;
}

// Keeps a record that already exists, so a second <meta> carrying just a genre changes the genre
// and leaves the logline from the first.
template <typename T>
T& Ensure(std::optional<T>& part) {
  if (!part) part.emplace();
  return *part;
}

// The reference holds until the next append to the same list, which may move the elements.
template <typename T>
T& Append(std::vector<T>& list) {
  return list.emplace_back();
}

// Turns expat's callbacks into a filled Doc. Start pushes a frame for a known element or begins
// skipping an unknown one, OnChars collects text, and End pops the frame and stores the text. Good
// for one Run, which feeds the parser its final chunk and moves the document out. Not copyable, as
// it owns the parser and registers its own address with it.
class Reader {
 public:
  // This parser does no namespace processing, so xmlns arrives as an ordinary attribute for
  // RootAttrs to read, and prefixes stay in the names for LocalName to strip.
  Reader() : parser_(XML_ParserCreate(nullptr)) {}
  Reader(const Reader&) = delete;
  Reader& operator=(const Reader&) = delete;
  ~Reader() {
    if (parser_ != nullptr) XML_ParserFree(parser_);
  }

  Result<Doc> Run(std::string_view data) {
    if (parser_ == nullptr) return Fail(Error("out of memory"));
    XML_SetUserData(parser_, this);
    XML_SetElementHandler(parser_, &Reader::OnStart, &Reader::OnEnd);
    XML_SetCharacterDataHandler(parser_, &Reader::OnChars);
    XML_SetStartDoctypeDeclHandler(parser_, &Reader::OnDoctype);
    // Unreachable without a document type declaration; kept so that no
    // entity can be declared even if the refusal above were lifted.
    XML_SetEntityDeclHandler(parser_, &Reader::OnEntityDecl);
    XML_SetParamEntityParsing(parser_, XML_PARAM_ENTITY_PARSING_NEVER);
    // The whole input goes in as one final chunk. The cast to int holds because Parse has already
    // bounded the size by kMaxDocumentBytes.
    const XML_Status st = XML_Parse(parser_, data.data(), static_cast<int>(data.size()), 1);
    // Looked at before the status: a stopped parser also reports failure, but just with expat's
    // generic "aborted", which would hide the real cause.
    if (error_) return Fail(*error_);
    if (st != XML_STATUS_OK) {
      return Fail(Errorf("XML syntax error on line %d: %s",
                         static_cast<int64_t>(XML_GetCurrentLineNumber(parser_)),
                         XML_ErrorString(XML_GetErrorCode(parser_))));
    }
    return std::move(doc_);
  }

 private:
  static void OnStart(void* self, const XML_Char* name, const XML_Char** atts) {
    static_cast<Reader*>(self)->Start(name, atts);
  }
  static void OnEnd(void* self, const XML_Char*) { static_cast<Reader*>(self)->End(); }
  static void OnChars(void* self, const XML_Char* s, int len) {
    Reader* r = static_cast<Reader*>(self);
    // Text counts only directly inside a text-bearing element, so the white space between
    // structural elements and the content of unknown ones is dropped. Expat may deliver one run of
    // text in several calls, hence the append.
    if (r->skip_depth_ == 0 && !r->stack_.empty() && r->stack_.back().text != nullptr) {
      r->text_.append(s, static_cast<size_t>(len));
    }
  }
  static void OnDoctype(void* self, const XML_Char*, const XML_Char*, const XML_Char*, int) {
    static_cast<Reader*>(self)->Abort("DOCTYPE is not allowed");
  }
  static void OnEntityDecl(void* self, const XML_Char*, int, const XML_Char*, int, const XML_Char*,
                           const XML_Char*, const XML_Char*, const XML_Char*) {
    static_cast<Reader*>(self)->Abort("entity declarations are not allowed");
  }

  // The first error wins; later calls change nothing. This form adds the current line, the one
  // below takes an error as it is. Stopping does not unwind the callback, so the caller must still
  // return by itself.
  void Abort(std::string_view what) {
    if (error_) return;
    error_ = Errorf("XML syntax error on line %d: %s",
                    static_cast<int64_t>(XML_GetCurrentLineNumber(parser_)), what);
    XML_StopParser(parser_, XML_FALSE);
  }
  void Abort(const Error& cause) {
    if (error_) return;
    error_ = cause;
    XML_StopParser(parser_, XML_FALSE);
  }

  // One text buffer serves all frames, because no element that collects text has known children.
  // An unknown child does not come through here, so "ab<b>x</b>cd" inside a dialogue keeps its
  // buffer and yields "abcd".
  void Push(El el, void* record, std::string* text = nullptr) {
    stack_.push_back({el, record, text});
    text_.clear();
  }
  // Enters an unknown element at depth 1. Start and End then just count nested elements up and
  // down until its own end tag brings the depth back to 0.
  void Skip() { ++skip_depth_; }

  // Dispatches on the innermost open element: a name means something only below its proper parent,
  // so a <shot> outside a <scene> is skipped. A path that returns without Push or Skip must have
  // called Abort, or the matching End would pop the parent's frame.
  void Start(const char* name, const char** atts) {
    if (error_) return;
    if (skip_depth_ > 0) {
      ++skip_depth_;
      return;
    }
    const std::string_view local = LocalName(name);
    // The stack is empty just for the root, as well-formed XML has a single one. A different root
    // name is an error here, unlike unknown elements further down, which are skipped.
    if (stack_.empty()) {
      if (local != "vsx") {
        return Abort(Errorf("expected element type <vsx> but have <%s>", local));
      }
      if (!RootAttrs(atts)) return;
      return Push(El::kRoot, &doc_);
    }
    // Push may reallocate the stack and leave this reference dangling, so nothing may read it
    // after a Push; the branches return at once.
    const Frame& top = stack_.back();
    switch (top.el) {
      case El::kRoot:
        return RootChild(local, atts);
      case El::kAnalysis: {
        auto* a = static_cast<Analysis*>(top.record);
        if (local != "dimension") return Skip();
        AnalysisDimension& d = Append(a->Dimensions);
        Attrs(atts, {{"key", &d.Key}, {"title", &d.Title}});
        return Push(El::kDimension, &d, &d.Text);
      }
      case El::kStyle: {
        auto* s = static_cast<Style*>(top.record);
        if (local == "visual") return Push(El::kText, nullptr, &s->Visual);
        if (local == "camera_language") return Push(El::kText, nullptr, &s->CameraLanguage);
        if (local == "negative") return Push(El::kText, nullptr, &s->Negative);
        return Skip();
      }
      case El::kAssets:
        return AssetsChild(static_cast<Assets*>(top.record), local, atts);
      case El::kCharacter: {
        auto* c = static_cast<Character*>(top.record);
        if (local == "appearance") return Push(El::kText, nullptr, &c->Appearance);
        if (local == "voice") return Push(El::kText, nullptr, &c->Voice);
        if (local == "wardrobe") return Push(El::kText, nullptr, &c->Wardrobe);
        return Skip();
      }
      case El::kLocation: {
        auto* l = static_cast<Location*>(top.record);
        if (local == "description") return Push(El::kText, nullptr, &l->Description);
        return Skip();
      }
      case El::kProp: {
        auto* p = static_cast<Prop*>(top.record);
        if (local == "description") return Push(El::kText, nullptr, &p->Description);
        return Skip();
      }
      case El::kTimeline: {
        auto* t = static_cast<Timeline*>(top.record);
        if (local != "scene") return Skip();
        Scene& sc = Append(t->Scenes);
        Attrs(atts, {{"id", &sc.ID}, {"title", &sc.Title}});
        return Push(El::kScene, &sc);
      }
      case El::kScene: {
        auto* sc = static_cast<Scene*>(top.record);
        if (local == "summary") return Push(El::kText, nullptr, &sc->Summary);
        if (local != "shot") return Skip();
        Shot& s = Append(sc->Shots);
        Attrs(atts, {{"id", &s.ID}, {"transition", &s.Transition}});
        // A bad number leaves a half-filled shot in the list, which does not matter because Run
        // then returns the error and not the document.
        if (!Number(atts, "start", &s.Start) || !Number(atts, "duration", &s.Duration)) return;
        return Push(El::kShot, &s);
      }
      case El::kShot:
        return ShotChild(static_cast<Shot*>(top.record), local, atts);
      case El::kAudio: {
        auto* a = static_cast<Audio*>(top.record);
        if (local == "music") return Push(El::kText, nullptr, &a->Music);
        if (local == "mix") return Push(El::kText, nullptr, &a->Mix);
        return Skip();
      }
      default:
        // Elements with attributes or text only: any child is unknown.
        return Skip();
    }
  }

  // Expat may still deliver an end event after the parser was stopped, for example for an empty
  // element whose start aborted. That element has no frame, so the error check must come before
  // the pop.
  void End() {
    if (error_) return;
    if (skip_depth_ > 0) {
      --skip_depth_;
      return;
    }
    // Copied, because the pop destroys the original. An element without characters stores an empty
    // text, so <summary>a</summary><summary/> leaves the summary empty.
    Frame f = stack_.back();
    stack_.pop_back();
    // The last occurrence of a text wins, as with any repeated single part.
    if (f.text != nullptr) {
      *f.text = std::move(text_);
      // A moved-from string has an unspecified value; this makes the buffer empty again.
      text_.clear();
    }
  }

  // Returns false once a number is malformed, with the error already recorded. The chain stops
  // there, so with both a bad version and a bad width the version is reported.
  bool RootAttrs(const char** atts) {
    Attrs(atts, {{"xmlns", &doc_.Xmlns}, {"title", &doc_.Title}, {"aspect", &doc_.Aspect}});
    return Integer(atts, "version", &doc_.Version) && Number(atts, "duration", &doc_.Duration) &&
           Number(atts, "fps", &doc_.FPS) && Integer(atts, "width", &doc_.Width) &&
           Integer(atts, "height", &doc_.Height);
  }

  void RootChild(std::string_view local, const char** atts) {
    if (local == "source") {
      Source& s = Ensure(doc_.Source);
      Attrs(atts, {{"href", &s.Href},
                   {"hash", &s.Hash},
                   {"generator", &s.Generator},
                   {"described_at", &s.DescribedAt}});
      return Push(El::kSource, &s);
    }
    if (local == "meta") {
      Meta& m = Ensure(doc_.Meta);
      Attrs(atts, {{"logline", &m.Logline},
                   {"genre", &m.Genre},
                   {"language", &m.Language},
                   {"tags", &m.Tags}});
      return Push(El::kMeta, &m);
    }
    if (local == "analysis") {
      Analysis& a = Ensure(doc_.Analysis);
      Attrs(atts, {{"framework", &a.Framework}});
      return Push(El::kAnalysis, &a);
    }
    if (local == "style") return Push(El::kStyle, &Ensure(doc_.Style));
    if (local == "assets") return Push(El::kAssets, &Ensure(doc_.Assets));
    // The timeline is a plain member and not an optional one, so it needs no Ensure. A second
    // <timeline> adds its scenes after those of the first.
    if (local == "timeline") return Push(El::kTimeline, &doc_.Timeline);
    if (local == "audio") return Push(El::kAudio, &Ensure(doc_.Audio));
    if (local == "render") {
      Render& r = Ensure(doc_.Render);
      Attrs(atts, {{"engine", &r.Engine}, {"resolution", &r.Resolution}, {"seed", &r.Seed}});
      if (!Number(atts, "fps", &r.FPS)) return;
      return Push(El::kRender, &r);
    }
    Skip();
  }

  // Assets are collected in document order. Two with the same id both stay in the list, as nothing
  // is looked up or merged here.
  void AssetsChild(Assets* a, std::string_view local, const char** atts) {
    if (local == "character") {
      Character& c = Append(a->Characters);
      Attrs(atts, {{"id", &c.ID}, {"name", &c.Name}, {"reference", &c.Reference}});
      return Push(El::kCharacter, &c);
    }
    if (local == "location") {
      Location& l = Append(a->Locations);
      Attrs(atts, {{"id", &l.ID}, {"name", &l.Name}, {"reference", &l.Reference}});
      return Push(El::kLocation, &l);
    }
    if (local == "prop") {
      Prop& p = Append(a->Props);
      Attrs(atts, {{"id", &p.ID}, {"name", &p.Name}});
      return Push(El::kProp, &p);
    }
    Skip();
  }

  // Camera, action and prompt exist once per shot and are filled again when repeated; dialogues
  // and anchors append. Action, dialogue and prompt take both attributes and their own text, so
  // their frames carry a record and a text target.
  void ShotChild(Shot* s, std::string_view local, const char** atts) {
    if (local == "camera") {
      Camera& c = Ensure(s->Camera);
      Attrs(atts, {{"movement", &c.Movement}, {"shot_size", &c.ShotSize}, {"angle", &c.Angle}});
      return Push(El::kCamera, &c);
    }
    if (local == "action") {
      Action& a = Ensure(s->Action);
      Attrs(atts, {{"refs", &a.Refs}});
      return Push(El::kAction, &a, &a.Text);
    }
    if (local == "dialogue") {
      Dialogue& d = Append(s->Dialogues);
      Attrs(atts, {{"speaker", &d.Speaker}, {"emotion", &d.Emotion}});
      if (!Number(atts, "start", &d.Start)) return;
      return Push(El::kDialogue, &d, &d.Text);
    }
    if (local == "sfx") return Push(El::kText, nullptr, &s->SFX);
    if (local == "music") return Push(El::kText, nullptr, &s->Music);
    if (local == "text_overlay") return Push(El::kText, nullptr, &s->TextOverlay);
    if (local == "anchor") {
      Anchor& a = Append(s->Anchors);
      Attrs(atts, {{"role", &a.Role}, {"href", &a.Href}});
      if (!Number(atts, "at", &a.At)) return;
      return Push(El::kAnchor, &a);
    }
    if (local == "prompt") {
      Prompt& p = Ensure(s->Prompt);
      Attrs(atts, {{"engine", &p.Engine}, {"content_hash", &p.ContentHash}});
      return Push(El::kPrompt, &p, &p.Text);
    }
    Skip();
  }

  struct TextAttr {
    std::string_view name;
    std::string* field;
  };

  // Text attributes that are present replace the field; absent ones leave it.
  static void Attrs(const char** atts, std::initializer_list<TextAttr> wanted) {
    // Expat passes names and values alternately, ended by a null name, hence the step of two.
    for (const char** a = atts; *a != nullptr; a += 2) {
      const std::string_view local = LocalName(a[0]);
      for (const TextAttr& w : wanted) {
        if (local == w.name) {
          w.field->assign(a[1]);
          break;
        }
      }
    }
  }

  // Null means absent, which Integer and Number must tell apart from an empty value: absent keeps
  // the field, empty sets it to 0.
  static const char* Find(const char** atts, std::string_view name) {
    for (const char** a = atts; *a != nullptr; a += 2) {
      if (LocalName(a[0]) == name) return a[1];
    }
    return nullptr;
  }

  // An empty value reads as 0; white space may surround the digits.
  bool Integer(const char** atts, std::string_view name, int64_t* out) {
    // Returns true for an absent attribute too, leaving the field as it was. False means Abort has
    // run, and the caller must return without pushing a frame.
    const char* v = Find(atts, name);
    if (v == nullptr) return true;
    if (*v == '\0') {
      *out = 0;
      return true;
    }
    auto n = strconv::Atoi(strings::TrimSpace(v));
    if (!n) {
      Abort(n.error());
      return false;
    }
    *out = *n;
    return true;
  }

  // Follows the same rules as Integer. A repeated <render> without fps thus keeps the fps of the
  // earlier one, while fps="" resets it to 0.
  bool Number(const char** atts, std::string_view name, double* out) {
    const char* v = Find(atts, name);
    if (v == nullptr) return true;
    if (*v == '\0') {
      *out = 0;
      return true;
    }
    auto n = strconv::ParseFloat64(strings::TrimSpace(v));
    if (!n) {
      Abort(n.error());
      return false;
    }
    *out = *n;
    return true;
  }

  // Owned; null when expat could not allocate it, which Run reports.
  XML_Parser parser_;
  Doc doc_;
  // The open known elements, innermost last; unknown ones are counted in skip_depth_ instead.
  std::vector<Frame> stack_;
  int64_t skip_depth_ = 0;  // depth inside an unknown element, 0 outside
  std::string text_;        // character data of the open text-bearing element
  // The first failure. Once set, Start and End do nothing and Run returns it.
  std::optional<Error> error_;
};

}  // namespace

// Checks the size before any parsing, then reads, then validates. Size and syntax errors get the
// parse prefix, while a validation error passes unchanged. A returned document has therefore
// passed Validate.
Result<Doc> Parse(std::string_view data) {
  if (data.size() > kMaxDocumentBytes) {
    return Fail(Errorf("vsx: 解析失败: 文档过大（%d 字节，上限 %d 字节）",
                       static_cast<int64_t>(data.size()), static_cast<int64_t>(kMaxDocumentBytes)));
  }
  auto doc = Reader().Run(data);
  if (!doc) return Fail(Errorf("vsx: 解析失败: %w", doc.error()));
  if (auto valid = doc->Validate(); !valid) return Fail(valid.error());
  return doc;
}

}  // namespace tavik::vsx
