/*
 * Fixtures behind the notes tests. FaultyFiles wraps the native file operations and counts each
 * change and each sync, so that a test can make the n-th one fail silently or throw Stopped; it
 * also tracks writes, staged files and placements made since the last sync, so that crash can roll
 * back what no sync made durable. TestTree puts either a scratch folder on disk or a
 * PersistedNotesTree over an in-memory blob behind one NotesLocation. NotesDevice joins an engine
 * peer, such a tree, a ledger tree and a NoteSync, and open() rebuilds store and sync after each
 * restart.
 */
#include "notes/notes_test_support.h"

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "base/hex.h"
#include "kiv/crypto/openssl_crypto_provider.h"
#include "notes/notes_layout.h"

namespace vostrelle::notes::testing {

namespace fs = std::filesystem;

// The counter is raised before it is compared, so the first change is number 1 and a limit of 0
// never matches; with failAt 3 the third call returns true and the caller skips its operation,
// while stopAt throws before anything is done.
bool FaultyFiles::fails(const std::string& path) {
  if (onStep) onStep(path);
  if (++changes == stopAt) throw Stopped{};
  return failAll || changes == failAt;
}

void FaultyFiles::makeDirectories(const std::string& path) {
  if (!fails(path)) files::NativeFiles::makeDirectories(path);
}

void FaultyFiles::makeDirectory(const std::string& path) {
  if (!fails(path)) files::NativeFiles::makeDirectory(path);
}

// A failed change leaves no trace in `written`, which the unsynced variants below compare sizes
// against to learn whether the write happened.
void FaultyFiles::writeText(const std::string& path, const std::string& text) {
  if (fails(path)) return;
  written.push_back(path);
  // Replaced atomically like the real one, without its syncs: this disk's crashes are not
  // what the tests look at, and syncing every write would make them slow.
  std::string temp = path + ".tmp-test";
  {
    std::ofstream out(temp, std::ios::binary | std::ios::trunc);
    out << text;
    // The rename is tried only when the whole text reached the stream; otherwise the target keeps
    // what it held.
    if (!out) return;
  }
  std::error_code error;
  // Errors are kept in `error` and ignored, as a silent failure of the real disk would be.
  fs::rename(temp, path, error);
}

void FaultyFiles::writeTextEntryUnsynced(const std::string& path, const std::string& text) {
  // Only the first unsynced write of a path records what it held, so a path written twice between
  // syncs is rolled back by crash to its state at the last sync, not to the middle version.
  if (!beforeSync_.contains(path)) beforeSync_.emplace(path, files::NativeFiles::readBytes(path));
  const auto before = written.size();
  writeText(path, text);
  if (written.size() > before) writtenUnsynced.push_back(path);
}

// Unlike the entry variant, this also marks the contents as unsynced, which decides what crash
// leaves when `crashKeepsNames` is set.
void FaultyFiles::writeTextUnsynced(const std::string& path, const std::string& text) {
  if (!beforeSync_.contains(path)) beforeSync_.emplace(path, files::NativeFiles::readBytes(path));
  const auto before = written.size();
  writeText(path, text);
  if (written.size() > before) {
    writtenUnsynced.push_back(path);
    contentsUnsynced_.insert(path);
  }
}

std::optional<std::string> FaultyFiles::stageText(const std::string& path, const std::string& text,
                                                  std::optional<files::FileVersion>* stamp) {
  // A failed change stages nothing; a staged temp is remembered so that crash can tear it.
  if (fails(path)) return std::nullopt;
  auto temp = files::NativeFiles::stageText(path, text, stamp);
  if (temp) {
    written.push_back(path);
    writtenUnsynced.push_back(path);
    stagedSinceSync_.push_back(*temp);
  }
  return temp;
}

bool FaultyFiles::placeStaged(const std::string& temp, const std::string& path) {
  // Only a placement that passed the fault check and the native call is tracked for crash.
  if (fails(path) || !files::NativeFiles::placeStaged(temp, path)) return false;
  placedSinceSync_.emplace_back(temp, path);
  return true;
}

bool FaultyFiles::placeStagedOver(const std::string& temp, const std::string& path,
                                  const files::FileVersion& read) {
  if (fails(path)) {
    // The staged temp is removed, so an injected failure leaves nothing beside the target.
    files::NativeFiles::removeAll(temp);
    return false;
  }
  // Noted first, so that a stop part-way is undone by a crash as well.
  placedOverSinceSync_.push_back({temp, path, files::NativeFiles::readBytes(path)});
  if (files::NativeFiles::placeStagedOver(temp, path, read)) return true;
  // The native placement did not replace the file, so crash must not put anything back there.
  placedOverSinceSync_.pop_back();
  return false;
}

int FaultyFiles::exchange(const std::string& a, const std::string& b) {
  // Errno-style result: EINVAL when renames or exchanges are turned off (without counting a
  // change), EIO for an injected failure.
  if (!renames || !exchanges) return EINVAL;
  return fails(b) ? EIO : files::NativeFiles::exchange(a, b);
}

// Counted like a change but outside `failAll`; `fileSyncsFail` fails every call while still
// counting it.
bool FaultyFiles::syncFile(const std::string& path) {
  if (onStep) onStep(path);
  if (++changes == stopAt) throw Stopped{};
  if (changes == failAt || fileSyncsFail) return false;
  syncedFiles.push_back(path);
  // A file's contents, or the names made in a folder, last from here on.
  const auto in = [&path](const std::string& file) { return fs::path(file).parent_path() == fs::path(path); };
  // Staged entries are dropped first: syncing a temp T and then its folder D makes a placement of
  // T into D durable, while syncing D alone keeps it tracked, since T's contents were never
  // synced.
  std::erase(stagedSinceSync_, path);
  std::erase_if(placedSinceSync_, [&](const auto& placed) {
    return in(placed.second) && std::find(stagedSinceSync_.begin(), stagedSinceSync_.end(), placed.first) ==
                                    stagedSinceSync_.end();
  });
  std::erase_if(placedOverSinceSync_, [&](const PlacedOver& placed) {
    return in(placed.path) &&
           std::find(stagedSinceSync_.begin(), stagedSinceSync_.end(), placed.temp) == stagedSinceSync_.end();
  });
  return true;
}

std::optional<files::NativeFiles::FileSystem> FaultyFiles::fileSystemOf(const std::string& path) const {
  if (fileSystems) {
    // A hook answer of none falls through to the real file system's answer.
    if (auto told = fileSystems(path)) return told;
  }
  return files::NativeFiles::fileSystemOf(path);
}

bool FaultyFiles::syncFileSystem(const std::string& path, int /*since*/) {
  // Fails only as the change it was told to fail at: with `failAll` nothing was written to sync.
  if (onStep) onStep(path);
  if (++changes == stopAt) throw Stopped{};
  if (changes == failAt) return false;
  // onSync runs only for a sync that succeeded; all the bookkeeping is cleared after it, so a
  // crash then changes nothing.
  if (onSync) onSync();
  ++syncs;
  beforeSync_.clear();
  contentsUnsynced_.clear();
  stagedSinceSync_.clear();
  placedSinceSync_.clear();
  placedOverSinceSync_.clear();
  return true;
}

// The order matters: a placement moved back to its temp is no longer in `stagedSinceSync_`, so the
// torn-temp loop that follows leaves it whole.
void FaultyFiles::crash() {
  for (const auto& [temp, path] : placedSinceSync_) {
    std::error_code error;
    // The temp's contents were never synced, so the name may have lasted with empty contents.
    if (std::find(stagedSinceSync_.begin(), stagedSinceSync_.end(), temp) != stagedSinceSync_.end()) {
      // Put in place before its contents were synced: its name may have lasted, and not they.
      std::ofstream(path, std::ios::binary | std::ios::trunc);
    } else if (!crashKeepsNames) {
      // The rename did not last: the synced file goes back to its staged name.
      fs::rename(path, temp, error);
    }
  }
  for (const auto& temp : stagedSinceSync_) {
    std::error_code error;
    if (fs::exists(temp, error)) std::ofstream(temp, std::ios::binary | std::ios::trunc);
  }
  for (const auto& [temp, path, before] : placedOverSinceSync_) {
    std::error_code error;
    if (std::find(stagedSinceSync_.begin(), stagedSinceSync_.end(), temp) != stagedSinceSync_.end()) {
      std::ofstream(path, std::ios::binary | std::ios::trunc);
    } else if (!crashKeepsNames) {
      // The rename did not last: the staged file is back beside the one it replaced.
      fs::rename(path, temp, error);
      // Where nothing was there before, the path stays absent after the move back.
      if (before) std::ofstream(path, std::ios::binary | std::ios::trunc) << *before;
    }
  }
  placedSinceSync_.clear();
  placedOverSinceSync_.clear();
  stagedSinceSync_.clear();
  for (const auto& [path, before] : beforeSync_) {
    std::error_code error;
    // With names kept, only writeTextUnsynced writes are torn; entry writes keep their new
    // contents.
    if (crashKeepsNames) {
      // Its name lasted; its contents only where they were synced before it named them.
      if (contentsUnsynced_.contains(path)) std::ofstream(path, std::ios::binary | std::ios::trunc);
    } else if (before) {
      std::ofstream(path, std::ios::binary | std::ios::trunc) << *before;
    } else {
      // The path did not exist at the last sync, so it goes away.
      fs::remove(path, error);
    }
  }
  beforeSync_.clear();
  contentsUnsynced_.clear();
}

void FaultyFiles::removeAll(const std::string& path) {
  if (!fails(path)) files::NativeFiles::removeAll(path);
}

bool FaultyFiles::rename(const std::string& from, const std::string& to) {
  // With renames off this fails without counting a change, so change numbers differ between the
  // renaming and copying runs; the fault check uses the destination path.
  if (!renames) return false;
  return !fails(to) && files::NativeFiles::rename(from, to);
}

bool FaultyFiles::removeDirectory(const std::string& path) {
  return !fails(path) && files::NativeFiles::removeDirectory(path);
}

std::optional<std::string> FaultyFiles::readBytes(const std::string& path, files::ReadSeen* seen) const {
  // Reads never count as changes and never fail; they only run the hooks, onStep first.
  if (onStep) onStep(path);
  if (beforeRead) beforeRead(path);
  auto bytes = files::NativeFiles::readBytes(path, seen);
  if (afterRead) afterRead(path);
  return bytes;
}

files::NativeFiles::ReadAt FaultyFiles::readBytesAt(int directory, const std::string& name,
                                                    const std::string& path, std::string& bytes,
                                                    files::ReadSeen* seen) const {
  if (onStep) onStep(path);
  if (beforeRead) beforeRead(path);
  const auto read = files::NativeFiles::readBytesAt(directory, name, path, bytes, seen);
  if (afterRead) afterRead(path);
  return read;
}

std::string kindName(TreeKind kind) {
  return kind == TreeKind::Memory ? "Memory" : "Disk";
}

TestTree::TestTree(TreeKind kind, std::shared_ptr<files::NativeFiles> files,
                   std::shared_ptr<files::PathChangeLog> eventsChanges)
    : kind_(kind), eventsChanges_(std::move(eventsChanges)) {
  // The disk tree uses `files` and the change log; the memory tree uses neither and has no scratch
  // folder.
  if (kind == TreeKind::Disk) {
    scratch_ = std::make_unique<test::ScratchDirectory>();
    fs::create_directories(rootPath());
    fs::create_directories(outsidePath());
    files_ = std::move(files);
    location_ = std::make_shared<NativeNotesLocation>(rootPath(), files_, std::chrono::nanoseconds(0),
                                                      eventsChanges_);
  } else {
    blob_ = std::make_shared<InMemoryBlob>();
    int tick = 0;
    // The tick is captured by value into a mutable lambda, so this tree's clock starts at 1,
    // independent of any other.
    tree_ = std::make_unique<PersistedNotesTree>(blob_, [tick]() mutable { return std::int64_t{++tick}; });
    location_ = tree_->location();
  }
}

void TestTree::restart() {
  // On disk only the location is replaced; the files themselves stay as they were.
  if (kind_ == TreeKind::Disk) {
    location_ = std::make_shared<NativeNotesLocation>(rootPath(), files_, std::chrono::nanoseconds(0),
                                                      eventsChanges_);
    return;
  }
  // The new clock's ticks run from 1'000'001, apart from the first tree's, which start at 1;
  // restore reads back what the blob last saved.
  int tick = 1'000'000;
  tree_ = std::make_unique<PersistedNotesTree>(blob_, [tick]() mutable { return std::int64_t{++tick}; });
  tree_->restore();
  location_ = tree_->location();
}

std::string TestTree::rootPath() const {
  // An empty string for the memory tree, which has no scratch folder.
  return scratch_ ? *scratch_ / "notes" : "";
}
std::string TestTree::outsidePath() const {
  return scratch_ ? *scratch_ / "outside" : "";
}

void TestTree::put(const std::string& path, const std::string& text) {
  // Writes straight through std::ofstream, past the location and FaultyFiles, so setting up a tree
  // never counts as a change.
  if (kind_ == TreeKind::Disk) {
    fs::path full = rootPath() + "/" + path;
    fs::create_directories(full.parent_path());
    std::ofstream(full, std::ios::binary) << text;
    return;
  }
  auto [parts, name] = splitNotePath(path);
  makeFolderAt(tree_->root(), parts)->makeDocument(name)->write(text);
}

void TestTree::makeFolder(const std::string& path) {
  if (kind_ == TreeKind::Disk) {
    fs::create_directories(rootPath() + "/" + path);
  } else {
    makeFolderAt(tree_->root(), splitPath(path));
  }
}

std::optional<std::string> TestTree::get(const std::string& path) const {
  // Builds the whole `files()` map on each call.
  auto all = files();
  auto it = all.find(path);
  if (it == all.end()) return std::nullopt;
  return it->second;
}

namespace {

std::string contents(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

}  // namespace

std::map<std::string, std::string> TestTree::files() const {
  std::map<std::string, std::string> out;
  if (kind_ == TreeKind::Disk) {
    fs::path root = rootPath();
    // The iterator does not enter linked folders by default, and links are skipped, so a link
    // leading outside adds nothing.
    for (auto it = fs::recursive_directory_iterator(root, fs::directory_options::skip_permission_denied);
         it != fs::recursive_directory_iterator(); ++it) {
      if (it->is_symlink() || !it->is_regular_file()) continue;
      out[fs::relative(it->path(), root).string()] = contents(it->path());
    }
    return out;
  }
  for (const auto& [path, document] : documentsBelow(*tree_->root(), "")) out[path] = document->read();
  return out;
}

std::map<std::string, std::string> TestTree::everything() const {
  if (kind_ == TreeKind::Memory) return files();
  std::map<std::string, std::string> out;
  fs::path root = scratch_->path();
  for (auto it = fs::recursive_directory_iterator(root, fs::directory_options::skip_permission_denied);
       it != fs::recursive_directory_iterator(); ++it) {
    std::string key = fs::relative(it->path(), root).string();
    if (it->is_symlink()) {
      out[key] = "-> " + fs::read_symlink(it->path()).string();
      // The link's target is recorded, not followed; folders appear as keys ending in "/" with
      // empty text.
      it.disable_recursion_pending();
    } else if (it->is_directory()) {
      out[key + "/"] = "";
    } else {
      out[key] = contents(it->path());
    }
  }
  return out;
}

bool writeNote(EventNotesStore& store, const NotesEvent& event, const std::string& path,
               const std::string& text) {
  // The check accepts whatever the note held, so the write goes ahead over any contents, synced
  // after each step.
  const auto any = [](EventNotesStore::Reading, std::string&) { return true; };
  return store.writeUnchanged(event, path, any, text, NotesLocation::WriteSyncs::Each) ==
         EventNotesStore::Writing::Written;
}

std::string fingerprint(const std::string& text) {
  // The provider is built once and shared by every call.
  static const kiv::OpenSslCryptoProvider crypto(kiv::SystemRandomSource::instance());
  return toHex(crypto.sha256(ByteView(reinterpret_cast<const std::uint8_t*>(text.data()), text.size())));
}

NotesDevice::NotesDevice(int index, TreeKind kind, std::shared_ptr<files::NativeFiles> files,
                         std::shared_ptr<sharing::sync::LaneStore> lanes)
    : peer(index, sharing::sync::testing::epochKeys({0}), std::nullopt, std::move(lanes)),
      tree(kind, std::move(files)) {
  // The ledger tree has no clock and sends its warnings to `warnings`, like the store and sync.
  ledgerTree = std::make_unique<PersistedNotesTree>(
      ledgerBlob, nullptr, [this](const std::string& message) { warnings.push_back(message); });
  open();
}

// The tree and ledgers come back first, then open builds a new store and sync over them;
// `folderRecord` and `removalsRecord` stay as members, as a state file would.
void NotesDevice::restart() {
  tree.restart();
  ledgerTree = std::make_unique<PersistedNotesTree>(
      ledgerBlob, nullptr, [this](const std::string& message) { warnings.push_back(message); });
  ledgerTree->restore();
  open();
}

void NotesDevice::open() {
  auto warn = [this](const std::string& message) { warnings.push_back(message); };
  // The lambda holds the raw ledger tree pointer, so open must run again whenever `ledgerTree` is
  // replaced.
  LedgerFolder ledgers = [tree = ledgerTree.get()] { return tree->root()->makeFolder("Ledgers"); };
  store = std::make_shared<EventNotesStore>(tree.location(), warn);
  store->recordFoldersIn(std::make_shared<EventFolderRecord>(
      "notes", [this] { return folderRecord; },
      [this](const std::string& text) {
        folderRecord = text;
        return true;
      }));
  privacy = std::make_shared<FolderNotePrivacy>(ledgers);
  auto* engine = peer.engine.get();
  sync = std::make_unique<NoteSync>(
      store,
      [ledgers](const std::string& name) {
        // Each ledger is a ".json" document named after its name in the "Ledgers" folder.
        return std::make_shared<FolderNoteLedger>(ledgers, name + ".json");
      },
      [engine] { return engine->sharedEventSeriesList(); }, &fingerprint, OwnDevicesAudience::instance(),
      privacy, warn);
  sync->rememberRemovalsWith(std::make_shared<OwnRemovals>([this] { return removalsRecord; },
                                                           [this](const std::string& text) {
                                                             removalsRecord = text;
                                                             return true;
                                                           }));
}

void NotesDevice::event(const std::string& id, const std::string& title) {
  using sharing::sync::SharedField;
  using sharing::sync::SharedValue;
  sharing::sync::FieldChanges changes;
  // Every event gets the same start date; calling this again with the same id only retitles it.
  changes.put(SharedField::TITLE, SharedValue(SharedValue::Text{title}));
  changes.put(SharedField::START_DATE, SharedValue(SharedValue::Date{"2026-03-10"}));
  peer.engine->edit(id, changes);
}

void NotesDevice::removeEvent(const std::string& id) {
  peer.engine->remove(id);
}

NoteSyncSummary NotesDevice::incoming() {
  // Before the new layout there is nothing to pass over, so the summary is empty.
  if (!sync->inNewLayout()) return {};
  const auto events = sync->eventsById();
  return sync->pass(*peer.engine, sync->checkFolder(*peer.engine), NoteCheck::INCOMING,
                    NoteSync::recordedAddresses(peer.engine->state()), *events);
}

NoteSyncSummary NotesDevice::full() {
  return sync->checkAll(*peer.engine);
}

void NotesDevice::pullFrom(const NotesDevice& other) {
  // Only the other engine's operations past this engine's high-water marks are ingested, so
  // repeated pulls bring nothing twice.
  peer.engine->ingest(other.peer.engine->opsSince(peer.engine->highWaterMarks()));
}

}  // namespace vostrelle::notes::testing
