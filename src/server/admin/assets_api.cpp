// GET /api/assets: the assets the finished source files declare, from a
// cache of each video's views that is rebuilt when its file changes.
#include "server/admin/assets_api.h"

#include <sys/stat.h>

#include <algorithm>
#include <map>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/format.h"
#include "base/strings.h"
#include "db/stored_path.h"
#include "httpx/httpx.h"
#include "platform/http/status.h"
#include "server/admin/json_stream.h"
#include "server/admin/stored_files.h"

namespace tavik::server {

namespace {

// One shape for all three kinds of declaration; a field that a kind does not have stays empty. The
// reference starts as the declared name and is later turned into a checked "sources/" path or
// cleared.
struct AssetReg {  // assetReg
  std::string kind;
  std::string name;
  std::string text;
  std::string voice;
  std::string wardrobe;
  std::string reference;
};

struct Acc {  // acc
  std::vector<AssetAppearanceView> apps;
};

int KindRank(std::string_view kind) {
  if (kind == "location") return 1;
  if (kind == "prop") return 2;
  return 0;
}

// Compares bytes, not locale order, and reduces the result to -1, 0 or 1.
int CompareText(std::string_view a, std::string_view b) {
  const int c = a.compare(b);
  return c < 0 ? -1 : (c > 0 ? 1 : 0);
}

// pickMainFrame
std::optional<AssetFrameView> PickMainFrame(const std::vector<AssetAppearanceView>& apps, const AssetReg& reg) {
  if (!reg.reference.empty()) return AssetFrameView{"reference", reg.reference, 0, ""};
  // The role is the outer loop, so it outweighs time: a "first" still in the third shot is chosen
  // over a "last" still in the opening shot.
  for (std::string_view role : {"first", "reference", "last"}) {
    for (const AssetAppearanceView& app : apps) {
      for (const AssetFrameView& f : app.Frames) {
        if (f.Role == role) return f;
      }
    }
  }
  // No still has a preferred role, so the earliest one of whatever role is taken.
  for (const AssetAppearanceView& app : apps) {
    if (!app.Frames.empty()) return app.Frames.front();
  }
  return std::nullopt;
}

}  // namespace

int CompareAssetViews(const AssetView& a, const AssetView& b) {
  if (int c = CompareText(a.Folder, b.Folder); c != 0) return c;
  if (int c = CompareText(a.Filename, b.Filename); c != 0) return c;
  if (int ka = KindRank(a.Kind), kb = KindRank(b.Kind); ka != kb) return ka < kb ? -1 : 1;
  return CompareText(a.ID, b.ID);
}

// Works in three passes: collect the declarations by id, walk the timeline to gather each id's
// appearances, then join the two. An asset that is declared but never referred to or heard gets no
// view, which is why Appearances is never empty.
std::vector<AssetView> BuildAssetViews(const std::string& folder, const db::Video& video, const vsx::Doc& doc) {
  std::map<std::string, AssetReg> registry;
  if (doc.Assets) {
    for (const vsx::Character& c : doc.Assets->Characters) {
      // Ids share one map across the kinds, so a later declaration replaces an earlier one: a prop
      // with the id of a character wins over it.
      registry.insert_or_assign(c.ID, AssetReg{"character", c.Name, std::string(strings::TrimSpace(c.Appearance)),
                                               c.Voice, c.Wardrobe, c.Reference});
    }
    for (const vsx::Location& l : doc.Assets->Locations) {
      registry.insert_or_assign(
          l.ID, AssetReg{"location", l.Name, std::string(strings::TrimSpace(l.Description)), "", "", l.Reference});
    }
    for (const vsx::Prop& p : doc.Assets->Props) {
      registry.insert_or_assign(p.ID,
                                AssetReg{"prop", p.Name, std::string(strings::TrimSpace(p.Description)), "", "", ""});
    }
  }
  // Done before any view is built, so from here on a non-empty reference means that the file was
  // found. PickMainFrame relies on this.
  for (auto& [id, reg] : registry) {
    if (reg.reference.empty()) continue;
    reg.reference = "sources/" + reg.reference;
    if (!StoredFileExists(folder, reg.reference)) reg.reference.clear();
  }

  std::map<std::string, Acc> gathered;
  // The map above iterates by id, so the order of first appearance has to be kept separately.
  std::vector<std::string> order;  // by first appearance
  for (const vsx::Scene& scene : doc.Timeline.Scenes) {
    for (const vsx::Shot& shot : scene.Shots) {
      std::vector<AssetFrameView> frames;
      for (const vsx::Anchor& a : shot.Anchors) {
        std::string file = "sources/" + a.Href;
        if (StoredFileExists(folder, file)) frames.push_back(AssetFrameView{a.Role, std::move(file), a.At, shot.ID});
      }
      // Each id once per shot, refs before speakers. With refs "ann hall" and speakers "ann" and
      // "bob" this becomes ann, hall, bob, whose via values are "refs+speaker", "refs" and
      // "speaker".
      std::vector<std::string> candidates;
      std::set<std::string> refs;
      std::set<std::string> speakers;
      if (shot.Action) {
        for (std::string& word : strings::Fields(shot.Action->Refs)) {
          // The set takes a copy of the word, so moving it afterwards is fine.
          if (refs.insert(word).second) candidates.push_back(std::move(word));
        }
      }
      for (const vsx::Dialogue& d : shot.Dialogues) {
        std::string speaker(strings::TrimSpace(d.Speaker));
        // The insert comes last so that empty names and "narrator" never enter the set; it also
        // drops a speaker's further lines in the same shot.
        if (speaker.empty() || speaker == "narrator" || !speakers.insert(speaker).second) continue;
        if (!refs.contains(speaker)) candidates.push_back(std::move(speaker));
      }
      for (const std::string& id : candidates) {
        // Refs and speakers may name ids that the document does not declare; those give no view.
        if (!registry.contains(id)) continue;
        const bool is_ref = refs.contains(id);
        const bool is_speaker = speakers.contains(id);
        std::string via = is_ref && is_speaker ? "refs+speaker" : (is_speaker ? "speaker" : "refs");
        auto [it, first] = gathered.try_emplace(id);
        if (first) order.push_back(id);
        it->second.apps.push_back(
            AssetAppearanceView{scene.ID, shot.ID, shot.Start, shot.Start + shot.Duration, std::move(via), frames});
      }
    }
  }

  const std::string title(strings::TrimSpace(doc.Title));
  std::vector<AssetView> views;
  views.reserve(order.size());
  for (const std::string& id : order) {
    const AssetReg& reg = registry.at(id);
    std::vector<AssetAppearanceView>& apps = gathered.at(id).apps;
    // Must be picked before the appearances are moved into the view below.
    std::optional<AssetFrameView> frame = PickMainFrame(apps, reg);
    views.push_back(AssetView{folder, video.ID, video.Filename, title, reg.kind, id, reg.name, reg.text, reg.voice,
                              reg.wardrobe, reg.reference, std::move(frame), std::move(apps)});
  }
  return views;
}

// Returns the cached set while size and modification time both match, otherwise reads, parses and
// encodes the file again. A failure at any step gives an empty set, not a null pointer, and is not
// cached, so the next call tries again.
AssetViewList AssetCache::Views(const std::string& folder, const db::Video& video) {
  static const AssetViewList kNone = std::make_shared<const AssetViewSet>();
  const std::string stored = "sources/" + video.ID + ".vsx";
  // Stat what the name really leads to, inside the data directory only; a
  // pipe there is no source file and would block the read.
  Result<std::string> path = db::ResolveStoredPath(folder, stored);
  if (!path) return kNone;
  struct stat st {};
  if (::stat(path->c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return kNone;
  const int64_t size = st.st_size;
  // Whole nanoseconds in one integer: 2 s and 5 ns become 2'000'000'005.
  const int64_t mtime = int64_t{st.st_mtim.tv_sec} * 1'000'000'000 + st.st_mtim.tv_nsec;
  std::string key = folder;
  // The NUL keeps the two parts apart: without it, folder "a" with id "bc" and folder "ab" with id
  // "c" would share a key.
  key += '\0';
  key += video.ID;
  {
    // Held for the lookup only, so a slow parse does not block other videos. Two threads may then
    // build the same set at once; the later one to finish replaces the other's entry.
    std::lock_guard lock(mu_);
    if (auto it = cache_.find(key); it != cache_.end()) {
      if (it->second.size == size && it->second.mtimeNanos == mtime) return it->second.views;
    }
  }
  parses_.fetch_add(1, std::memory_order_relaxed);
  // Read after the stat on purpose: if the file changes in between, the entry carries the old
  // stamp and the next call rebuilds it. The other order could keep old content under a new stamp.
  Result<std::string> data = ReadStoredFile(folder, stored, static_cast<int64_t>(vsx::kMaxDocumentBytes));
  if (!data) return kNone;
  Result<vsx::Doc> doc = vsx::Parse(*data);
  if (!doc) return kNone;
  auto built = std::make_shared<AssetViewSet>();
  built->views = BuildAssetViews(folder, video, *doc);
  built->json.reserve(built->views.size());
  for (const AssetView& view : built->views) {
    // The views hold finite numbers read from a validated document only.
    Result<std::string> text = json::Marshal(view, {.escape_html = true});
    // Giving up on the whole set keeps json[i] paired with views[i].
    if (!text) return kNone;
    built->json.push_back(std::move(*text));
  }
  AssetViewList views = std::move(built);
  std::lock_guard lock(mu_);
  cache_.insert_or_assign(std::move(key), AssetCacheEntry{size, mtime, views});
  return views;
}

// A catalogue error fails the whole folder, whereas a source file that cannot be read or parsed
// merely adds nothing. Videos whose source is not done are passed over before their files are
// touched.
Result<std::vector<AssetViewList>> AssetCache::ForFolder(const std::string& folder, db::DB& catalogue) {
  Result<std::vector<db::Video>> videos = catalogue.ListVideos();
  if (!videos) return Fail(videos.error());
  Result<std::map<std::string, db::Source>> sources = catalogue.SourcesByVideo();
  if (!sources) return Fail(sources.error());
  std::vector<AssetViewList> out;
  for (const db::Video& v : *videos) {
    auto it = sources->find(v.ID);
    if (it == sources->end() || it->second.Status != db::kSourceDone) continue;
    AssetViewList views = Views(folder, v);
    if (!views->views.empty()) out.push_back(std::move(views));
  }
  return out;
}

void AssetsAPI::Assets(http::ResponseWriter& w, http::Request& r) {
  if (r.method() != "GET") {
    http::WriteError(w, "不支持的请求方式", http::kStatusMethodNotAllowed);
    return;
  }
  std::vector<std::string> names;
  // Both parameters add to one list, blanks dropped: folder=a with folders=b,,c gives a, b, c.
  if (std::string_view one = strings::TrimSpace(r.Query("folder")); !one.empty()) names.emplace_back(one);
  for (const std::string& part : strings::Split(r.Query("folders"), ",")) {
    std::string_view trimmed = strings::TrimSpace(part);
    if (!trimmed.empty()) names.emplace_back(trimmed);
  }
  Result<std::vector<FolderSource>> sources = sources_(names);
  if (!sources) {
    http::WriteError(w, sources.error().message(), http::kStatusBadRequest);
    return;
  }
  // The cached lists stay alive through `lists`; the reply joins the JSON
  // texts of their views in the reply's order.
  std::vector<AssetViewList> lists;
  // Nothing has been written to the reply yet, so an error in any folder can still be answered
  // with a 500.
  for (const FolderSource& src : *sources) {
    Result<std::vector<AssetViewList>> views = cache_.ForFolder(src.folder, *src.db);
    if (!views) {
      http::WriteError(w, views.error().message(), http::kStatusInternalServerError);
      return;
    }
    std::move(views->begin(), views->end(), std::back_inserter(lists));
  }
  // Points into the sets that `lists` holds, so sorting moves two pointers rather than whole
  // views. The sets stay valid even if another request replaces their cache entries meanwhile.
  struct Entry {
    const AssetView* view;
    const std::string* json;
  };
  std::vector<Entry> order;
  for (const AssetViewList& list : lists) {
    for (size_t i = 0; i < list->views.size(); ++i) order.push_back({&list->views[i], &list->json[i]});
  }
  std::sort(order.begin(), order.end(),
            [](const Entry& a, const Entry& b) { return CompareAssetViews(*a.view, *b.view) < 0; });
  // The total comes first in the reply, so all entries must be gathered before the first byte is
  // written.
  JsonArrayReply out(w, Sprintf("{\"total\":%d,\"assets\":[", static_cast<int64_t>(order.size())));
  for (const Entry& e : order) out.Add(*e.json);
  out.Finish("]}");
}

}  // namespace tavik::server
