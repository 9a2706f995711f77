// The canonical serialisation of a Doc. Our own writer rather than a library
// one, because the exact form is part of the format: escapes, indentation,
// attribute order, never a self-closing element, the shortest number form.
#include <string>
#include <string_view>
#include <vector>

#include "base/format.h"
#include "base/utf8.h"
#include "vsx/doc.h"

namespace tavik::vsx {

namespace {

// The ranges leave out the other control characters below 0x20, the surrogates 0xD800 to 0xDFFF,
// and 0xFFFE and 0xFFFF. AppendEscaped asks only about decoded non-ASCII runes; its switch settles
// the ASCII bytes.
bool IsXmlChar(char32_t r) {
  return r == 0x09 || r == 0x0A || r == 0x0D || (r >= 0x20 && r <= 0xD7FF) ||
         (r >= 0xE000 && r <= 0xFFFD) || (r >= 0x10000 && r <= 0x10FFFF);
}

// The same escapes in attribute values and text, so a multi-line text stays
// on one line; characters XML does not allow and bytes that are not UTF-8
// become U+FFFD.
void AppendEscaped(std::string& out, std::string_view s) {
  size_t plain = 0;  // start of the run not yet copied
  for (size_t i = 0; i < s.size();) {
    const unsigned char c = static_cast<unsigned char>(s[i]);
    std::string_view esc;
    size_t width = 1;
    if (c < 0x80) {
      switch (c) {
        case '&':
          esc = "&amp;";
          break;
        case '<':
          esc = "&lt;";
          break;
        case '>':
          esc = "&gt;";
          break;
        case '"':
          esc = "&#34;";
          break;
        case '\'':
          esc = "&#39;";
          break;
        case '\t':
          esc = "&#x9;";
          break;
        case '\n':
          esc = "&#xA;";
          break;
        case '\r':
          esc = "&#xD;";
          break;
        default:
          if (c < 0x20) esc = "\uFFFD";
      }
    } else {
      utf8::Decoded d = utf8::DecodeRune(s, i);
      width = d.width;
      // A literal U+FFFD is three bytes wide; width 1 means a bad byte.
      if ((d.rune == utf8::kRuneError && d.width == 1) || !IsXmlChar(d.rune)) esc = "\uFFFD";
    }
    // For "a&b" the escape is found at i = 1: the run "a" is copied, then the escape, and plain
    // becomes 2. The append after the loop copies "b". Characters without an escape just lengthen
    // the run.
    if (!esc.empty()) {
      out.append(s.substr(plain, i - plain));
      out.append(esc);
      plain = i + width;
    }
    i += width;
  }
  // When the last character was escaped, plain equals s.size() and this appends nothing.
  out.append(s.substr(plain));
}

// Writes elements one per line, indented two spaces a level. A start tag
// stays open for attributes until the element gets a child, a text or its
// end; an element without children ends on its own line.
class XmlWriter {
 public:
  // Keeps a reference to `out`, which must outlive the writer, and appends after whatever it
  // already holds.
  explicit XmlWriter(std::string& out) : out_(out) {}

  // The name is kept as a view until the matching End, so its characters must live that long; the
  // callers pass string literals.
  void Start(std::string_view name) {
    // The outermost element has no parent, so it starts where the output stands, with no newline
    // or indent.
    if (!open_.empty()) {
      CloseStartTag();
      open_.back().has_children = true;
      out_.push_back('\n');
      // Counted before this element is pushed: with one element open, a child is indented by two
      // spaces.
      out_.append(2 * open_.size(), ' ');
    }
    out_.push_back('<');
    out_.append(name);
    open_.push_back({name, false});
    tag_open_ = true;
  }

  // REQUIRES: the start tag is still open, so attributes come before any Text, child or End of the
  // element. Called later, it would write into the content.
  void Attr(std::string_view name, std::string_view value) {
    out_.push_back(' ');
    out_.append(name);
    out_.append("=\"");
    AppendEscaped(out_, value);
    out_.push_back('"');
  }
  // An empty value counts as unset, so the output does not tell an empty field from an absent one.
  void AttrIfSet(std::string_view name, std::string_view value) {
    if (!value.empty()) Attr(name, value);
  }
  void Attr(std::string_view name, double value) { Attr(name, FormatFloat(value)); }
  void AttrIfSet(std::string_view name, double value) {
    if (value != 0) Attr(name, value);
  }
  void Attr(std::string_view name, int64_t value) { Attr(name, std::to_string(value)); }
  void AttrIfSet(std::string_view name, int64_t value) {
    if (value != 0) Attr(name, value);
  }

  // Does not mark the element as having children, so End puts the end tag directly after the text:
  // a line break there would become part of the text.
  void Text(std::string_view text) {
    CloseStartTag();
    AppendEscaped(out_, text);
  }

  // REQUIRES: a matching Start, since back() of an empty stack is undefined. Closing the start tag
  // first gives an element with no content both tags, as in a camera with no attributes.
  void End() {
    CloseStartTag();
    const Open e = open_.back();
    open_.pop_back();
    if (e.has_children) {
      out_.push_back('\n');
      // The element is already popped, so the end tag lines up with its start tag: at level one
      // both get two spaces.
      out_.append(2 * open_.size(), ' ');
    }
    out_.append("</");
    out_.append(e.name);
    out_.push_back('>');
  }

  // A text-only child, written when the text is set.
  void TextElementIfSet(std::string_view name, std::string_view text) {
    if (text.empty()) return;
    Start(name);
    Text(text);
    End();
  }

 private:
  // has_children is set by a nested Start, not by Text; it decides whether End begins a new line.
  struct Open {
    std::string_view name;
    bool has_children;
  };

  // Does nothing when the tag is already closed, so Text, End and a nested Start can all call it
  // without checking.
  void CloseStartTag() {
    if (tag_open_) out_.push_back('>');
    tag_open_ = false;
  }

  std::string& out_;
  std::vector<Open> open_;
  bool tag_open_ = false;
};

void WriteAssets(XmlWriter& w, const Assets& a) {
  w.Start("assets");
  for (const Character& c : a.Characters) {
    w.Start("character");
    w.Attr("id", c.ID);
    w.AttrIfSet("name", c.Name);
    w.AttrIfSet("reference", c.Reference);
    w.TextElementIfSet("appearance", c.Appearance);
    w.TextElementIfSet("voice", c.Voice);
    w.TextElementIfSet("wardrobe", c.Wardrobe);
    w.End();
  }
  for (const Location& l : a.Locations) {
    w.Start("location");
    w.Attr("id", l.ID);
    w.AttrIfSet("name", l.Name);
    w.AttrIfSet("reference", l.Reference);
    w.TextElementIfSet("description", l.Description);
    w.End();
  }
  for (const Prop& p : a.Props) {
    w.Start("prop");
    w.Attr("id", p.ID);
    w.AttrIfSet("name", p.Name);
    w.TextElementIfSet("description", p.Description);
    w.End();
  }
  w.End();
}

// Children are written in this fixed order, whatever order the Doc was filled in. The id, start
// and duration appear even when empty or zero.
void WriteShot(XmlWriter& w, const Shot& s) {
  w.Start("shot");
  w.Attr("id", s.ID);
  w.Attr("start", s.Start);
  w.Attr("duration", s.Duration);
  w.AttrIfSet("transition", s.Transition);
  // Set but with all its fields empty, the camera still gives an element, so its presence is kept.
  if (s.Camera) {
    w.Start("camera");
    w.AttrIfSet("movement", s.Camera->Movement);
    w.AttrIfSet("shot_size", s.Camera->ShotSize);
    w.AttrIfSet("angle", s.Camera->Angle);
    w.End();
  }
  if (s.Action) {
    w.Start("action");
    w.AttrIfSet("refs", s.Action->Refs);
    w.Text(s.Action->Text);
    w.End();
  }
  for (const Dialogue& d : s.Dialogues) {
    w.Start("dialogue");
    w.AttrIfSet("speaker", d.Speaker);
    w.AttrIfSet("start", d.Start);
    w.AttrIfSet("emotion", d.Emotion);
    w.Text(d.Text);
    w.End();
  }
  w.TextElementIfSet("sfx", s.SFX);
  w.TextElementIfSet("music", s.Music);
  w.TextElementIfSet("text_overlay", s.TextOverlay);
  for (const Anchor& a : s.Anchors) {
    w.Start("anchor");
    w.Attr("role", a.Role);
    w.Attr("href", a.Href);
    w.AttrIfSet("at", a.At);
    w.End();
  }
  if (s.Prompt) {
    w.Start("prompt");
    w.Attr("engine", s.Prompt->Engine);
    w.AttrIfSet("content_hash", s.Prompt->ContentHash);
    w.Text(s.Prompt->Text);
    w.End();
  }
  w.End();
}

void WriteTimeline(XmlWriter& w, const Timeline& t) {
  w.Start("timeline");
  for (const Scene& sc : t.Scenes) {
    w.Start("scene");
    w.Attr("id", sc.ID);
    w.AttrIfSet("title", sc.Title);
    w.TextElementIfSet("summary", sc.Summary);
    for (const Shot& s : sc.Shots) WriteShot(w, s);
    w.End();
  }
  w.End();
}

void WriteDoc(XmlWriter& w, const Doc& d) {
  w.Start("vsx");
  w.Attr("xmlns", d.Xmlns);
  w.Attr("version", d.Version);
  w.Attr("title", d.Title);
  w.Attr("duration", d.Duration);
  w.AttrIfSet("fps", d.FPS);
  w.AttrIfSet("width", d.Width);
  w.AttrIfSet("height", d.Height);
  w.AttrIfSet("aspect", d.Aspect);
  if (d.Source) {
    w.Start("source");
    w.AttrIfSet("href", d.Source->Href);
    w.AttrIfSet("hash", d.Source->Hash);
    w.AttrIfSet("generator", d.Source->Generator);
    w.AttrIfSet("described_at", d.Source->DescribedAt);
    w.End();
  }
  if (d.Meta) {
    w.Start("meta");
    w.AttrIfSet("logline", d.Meta->Logline);
    w.AttrIfSet("genre", d.Meta->Genre);
    w.AttrIfSet("language", d.Meta->Language);
    w.AttrIfSet("tags", d.Meta->Tags);
    w.End();
  }
  if (d.Analysis) {
    w.Start("analysis");
    w.AttrIfSet("framework", d.Analysis->Framework);
    for (const AnalysisDimension& dim : d.Analysis->Dimensions) {
      w.Start("dimension");
      w.Attr("key", dim.Key);
      w.AttrIfSet("title", dim.Title);
      w.Text(dim.Text);
      w.End();
    }
    w.End();
  }
  if (d.Style) {
    w.Start("style");
    w.TextElementIfSet("visual", d.Style->Visual);
    w.TextElementIfSet("camera_language", d.Style->CameraLanguage);
    w.TextElementIfSet("negative", d.Style->Negative);
    w.End();
  }
  if (d.Assets) WriteAssets(w, *d.Assets);
  WriteTimeline(w, d.Timeline);
  if (d.Audio) {
    w.Start("audio");
    w.TextElementIfSet("music", d.Audio->Music);
    w.TextElementIfSet("mix", d.Audio->Mix);
    w.End();
  }
  if (d.Render) {
    w.Start("render");
    w.AttrIfSet("engine", d.Render->Engine);
    w.AttrIfSet("resolution", d.Render->Resolution);
    w.AttrIfSet("fps", d.Render->FPS);
    w.AttrIfSet("seed", d.Render->Seed);
    w.End();
  }
  w.End();
}

}  // namespace

// Fills an empty Xmlns and a zero Version in the Doc itself, so the caller sees the change
// afterwards.
Result<std::string> Doc::Write() {
  if (Xmlns.empty()) Xmlns = kNamespace;
  if (Version == 0) Version = 1;
  std::string out = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n";
  XmlWriter w(out);
  WriteDoc(w, *this);
  // End writes no newline after the root element, so the last one of the output is added here.
  out.push_back('\n');
  return out;
}

}  // namespace tavik::vsx
