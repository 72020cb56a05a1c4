/*
 * Tests NativeFileStorage against real scratch directories: file naming, non-text and non-plain
 * entries read as absent, directory creation modes, whole-or-nothing writes (including pieces and
 * sealed records), staging and syncing across a replaced directory or a file system that needs
 * per-file syncs, and cleanup of leftovers. The helpers read modes, sorted names and contents
 * straight from disk, so the tests check the files themselves and not only what the storage reads
 * back.
 */
#include "linked/native_file_storage.h"

#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "base/atomic_file.h"
#include "base/descriptor.h"
#include "base/test_support.h"
#include "diagnostics/test_support.h"
#include "kiv/crypto/fixed_random_source.h"
#include "kiv/crypto/openssl_crypto_provider.h"
#include "notes/notes_test_support.h"
#include "sharing/storage/sealed/sealed_store.h"
#include "sharing/storage/testdata/vault_vectors.h"

namespace vostrelle::linked {
namespace {

using vostrelle::test::errorMessageOf;
using vostrelle::test::ScratchDirectory;

mode_t modeOf(const std::string& path) {
  struct stat info {};
  // `stat` fails on a missing path and fails the test; the mask keeps the permission bits (setuid,
  // setgid, sticky and rwx) and drops the file type.
  EXPECT_EQ(::stat(path.c_str(), &info), 0) << path;
  return info.st_mode & 07777;
}

std::vector<std::string> namesIn(const std::string& directory) {
  std::vector<std::string> out;
  DirectoryStream dir(Descriptor(::open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)));
  while (const dirent* entry = dir.next()) {
    const std::string name = entry->d_name;
    // Drops "." and "..", and sorts the names so that comparisons do not depend on readdir order.
    if (name != "." && name != "..") out.push_back(name);
  }
  std::sort(out.begin(), out.end());
  return out;
}

std::string contentOf(const std::string& path) {
  // Binary mode returns the bytes unchanged; a missing file gives an empty string.
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

TEST(NativeFileStorage, ARecordIsOneFileHoldingItsTextAndNothingElse) {
  ScratchDirectory scratch;
  NativeFileStorage storage(scratch.path());
  // A key not yet written reads as absent before the directory holds anything.
  EXPECT_EQ(storage.get("k"), std::nullopt);
  ASSERT_TRUE(storage.set("k", "first"));
  ASSERT_TRUE(storage.set("k", "sealed text"));
  EXPECT_EQ(storage.get("k"), "sealed text");
  // "k" encodes as "aw"; the second set replaced the first and left no temporary file behind.
  EXPECT_EQ(namesIn(scratch.path()), std::vector<std::string>{"aw.sealed"});
  EXPECT_EQ(contentOf(scratch / "aw.sealed"), "sealed text");
  EXPECT_EQ(modeOf(scratch / "aw.sealed"), 0600u);
  EXPECT_TRUE(storage.remove("k"));
  EXPECT_EQ(storage.get("k"), std::nullopt);
  // Removing a key that was never written still succeeds.
  EXPECT_TRUE(storage.remove("never written"));
  EXPECT_TRUE(namesIn(scratch.path()).empty());
}

TEST(NativeFileStorage, NamesAreUnpaddedUrlSafeBase64OfTheKey) {
  // The constructor does not touch the disk, so "/v" need not exist for path checks.
  NativeFileStorage storage("/v");
  struct Case {
    std::string key;
    std::string file;
  } cases[] = {
      {"a", "/v/YQ.sealed"},        {"ab", "/v/YWI.sealed"},    {"abc", "/v/YWJj.sealed"},
      {">>>", "/v/Pj4-.sealed"},    {"???", "/v/Pz8_.sealed"},  {"", "/v/.sealed"},
      {"../x", "/v/Li4veA.sealed"}, {"\xff", "/v/77-9.sealed"},  // taken as U+FFFD
  };
  for (const auto& c : cases) EXPECT_EQ(storage.fileFor(c.key), c.file) << c.key;

  for (const auto& v : sharing::storage::testing::kVaultVectors) {
    const std::string file = storage.fileFor(std::string(v.storageKey));
    EXPECT_EQ(file, "/v/" + std::string(v.fileName));
    // "/v/" takes 3 characters, so every vector's file name is 114 characters long.
    EXPECT_EQ(file.size(), 3 + 114u);
  }
  // A trailing slash in the directory is kept, which gives a double slash.
  EXPECT_EQ(NativeFileStorage("/v/").fileFor("a"), "/v//YQ.sealed");
}

TEST(NativeFileStorage, WhatIsNotATextFileReadsAsAbsent) {
  ScratchDirectory scratch;
  NativeFileStorage storage(scratch.path());
  ASSERT_EQ(::mkdir(storage.fileFor("dir").c_str(), 0700), 0);
  // Writes bytes that are not valid UTF-8 under a record's name, bypassing the storage.
  replaceFileAtomically(storage.fileFor("latin1"), asBytes("caf\xe9"));
  EXPECT_EQ(storage.get("dir"), std::nullopt);
  EXPECT_EQ(storage.get("latin1"), std::nullopt);

  vostrelle::test::RecordedLog log;
  // Writing over a directory fails; `set` returns false and `setChecked` throws.
  EXPECT_FALSE(storage.set("dir", "x"));
  EXPECT_EQ(errorMessageOf<StateError>([&] { storage.setChecked("dir", "x"); }),
            "could not write " + storage.fileFor("dir"));
  const auto errors = log.messages(diagnostics::LogLevel::ERROR);
  // One error comes from `set` and one from `setChecked`, each logged once by `writing`.
  ASSERT_EQ(errors.size(), 2u);
  // A prefix check, since the rest of the message carries the system's error text.
  EXPECT_EQ(errors[0].rfind("Vault: could not write " + storage.fileFor("dir") + " (", 0), 0u) << errors[0];
}

TEST(NativeFileStorage, APipeUnderARecordsNameReadsAsAbsentWithoutWaiting) {
  ScratchDirectory scratch;
  NativeFileStorage storage(scratch.path());
  const std::string pipe = storage.fileFor("k");
  ASSERT_EQ(::mkfifo(pipe.c_str(), 0600), 0);
  vostrelle::test::RecordedLog log;
  std::optional<std::string> read = "not read";
  // Opening a FIFO for reading could block, so the helper checks that `get` returns on its own.
  EXPECT_TRUE(vostrelle::test::returnsWithoutWaitingOnPipe([&] { read = storage.get("k"); }, pipe));
  EXPECT_EQ(read, std::nullopt);
  EXPECT_EQ(log.messages(diagnostics::LogLevel::WARNING),
            std::vector<std::string>{"Vault: " + pipe + " is not a plain file; it is read as no record"});
}

TEST(NativeFileStorage, CreatesAMissingVaultDirectory0700AndLeavesAnExistingOneAsItIs) {
  ScratchDirectory scratch;
  const std::string vault = scratch / "a/b/vault";
  NativeFileStorage storage(vault);
  EXPECT_EQ(storage.get("k"), std::nullopt);
  // A read does not create the vault directory.
  EXPECT_FALSE(::access(vault.c_str(), F_OK) == 0);
  ASSERT_TRUE(storage.set("k", "v"));
  // Each missing level of the path is made 0700.
  EXPECT_EQ(modeOf(scratch / "a"), 0700u);
  EXPECT_EQ(modeOf(scratch / "a/b"), 0700u);
  EXPECT_EQ(modeOf(vault), 0700u);
  EXPECT_EQ(storage.get("k"), "v");

  ASSERT_EQ(::chmod(vault.c_str(), 0750), 0);
  ASSERT_TRUE(storage.set("k", "w"));
  // A later write leaves the mode of an existing vault directory as it is.
  EXPECT_EQ(modeOf(vault), 0750u);

  NativeFileStorage trailing(vault + "/");
  // A trailing slash in the path still reaches the same record file.
  EXPECT_EQ(trailing.get("k"), "w");
}

// A text made in pieces is written as one record, into a vault directory made for it; a text
// whose making fails part way writes nothing, keeps the record as it was and says so.
TEST(NativeFileStorage, ATextInPiecesIsWrittenWholeOrNotAtAll) {
  ScratchDirectory scratch;
  const std::string vault = scratch / "a/vault";
  NativeFileStorage storage(vault);
  // Includes an empty piece and one large piece, so the pieces cross any buffer size.
  const std::vector<std::string> pieces = {"sealed ", "", std::string(300'000, 't'), "ext"};
  auto make = [&](const std::function<void(std::string_view)>& piece) {
    for (const auto& text : pieces) piece(text);
  };
  ASSERT_TRUE(storage.setPieces("k", make));
  EXPECT_EQ(storage.get("k"), "sealed " + std::string(300'000, 't') + "ext");
  EXPECT_EQ(modeOf(storage.fileFor("k")), 0600u);
  EXPECT_EQ(modeOf(vault), 0700u);

  vostrelle::test::RecordedLog log;
  EXPECT_FALSE(storage.setPieces("k", [](const std::function<void(std::string_view)>& piece) {
    piece("half a text");
    // Making the text throws part way, after one piece was written.
    throw StateError("AES/GCM/NoPadding seal failed");
  }));
  EXPECT_EQ(storage.get("k"), "sealed " + std::string(300'000, 't') + "ext");
  // No temporary file from the failed write is left beside the record.
  EXPECT_EQ(namesIn(vault), std::vector<std::string>{"aw.sealed"});
  // The exception's message appears in parentheses after the path.
  EXPECT_EQ(log.messages(diagnostics::LogLevel::ERROR),
            std::vector<std::string>{"Vault: could not write " + storage.fileFor("k") +
                                     " (AES/GCM/NoPadding seal failed)"});
}

// Through the vault's own files, a sealed record handed over in pieces is the file the whole
// value makes with the same nonces, for a multi-megabyte value.
TEST(NativeFileStorage, ASealedRecordInPiecesIsTheSameFile) {
  ScratchDirectory scratch;
  Bytes nonces;
  // Both providers draw the same fixed nonce bytes, so both seals come out byte for byte alike.
  for (int i = 0; i < 24; ++i) nonces.push_back(static_cast<std::uint8_t>(i * 3 + 1));
  // An odd size just over 5 MiB, split at 10 and 4,000,010 into three uneven pieces.
  Bytes value(5 * 1024 * 1024 + 1);
  for (std::size_t i = 0; i < value.size(); ++i) value[i] = static_cast<std::uint8_t>(i * 31 + i / 1021);
  const std::vector<ByteView> pieces = {ByteView(value).first(10), ByteView(value).subspan(10, 4'000'000),
                                        ByteView(value).subspan(4'000'010)};
  const Bytes rootKey(32, 7);
  test::FixedRandomSource wholeNonces(nonces), pieceNonces(nonces);
  kiv::OpenSslCryptoProvider byWhole(wholeNonces), byPieces(pieceNonces);
  auto whole = std::make_shared<NativeFileStorage>(scratch / "whole");
  auto inPieces = std::make_shared<NativeFileStorage>(scratch / "pieces");
  const sharing::storage::sealed::SealedStore wholeStore(byWhole, rootKey, whole);
  ASSERT_TRUE(wholeStore.put("notes", value));
  ASSERT_TRUE(sharing::storage::sealed::SealedStore(byPieces, rootKey, inPieces).putPieces("notes", pieces));
  // Both stores name the same set of files.
  EXPECT_EQ(namesIn(scratch / "pieces"), namesIn(scratch / "whole"));
  const std::string written = contentOf(inPieces->fileFor(wholeStore.keyFor("notes")));
  // The sealed file is larger than the value it holds.
  EXPECT_GT(written.size(), value.size());
  // `EXPECT_TRUE` on `==` avoids printing multi-megabyte strings on failure.
  EXPECT_TRUE(written == contentOf(whole->fileFor(wholeStore.keyFor("notes"))));
}

// Staged records, new ones and one written over, are whole files of their own after the sync,
// as written ones are. A sync after the vault directory was moved or replaced under them fails,
// since the records staged into it are not where the vault's path leads.
TEST(NativeFileStorage, StagedRecordsAreTheVaultsOnlyWhereItsPathStillLeads) {
  namespace fs = std::filesystem;
  struct Case {
    const char* what;
    std::function<void(const fs::path& vault)> change;  // done between the first two stages
    bool synced;
  } cases[] = {
      {"left as it is", [](const fs::path&) {}, true},
      {"moved away", [](const fs::path& vault) { fs::rename(vault, vault.string() + "-moved"); }, false},
      {"moved away and another made at its path",
       [](const fs::path& vault) {
         fs::rename(vault, vault.string() + "-moved");
         fs::create_directory(vault);
       },
       false},
      {"removed and made again",
       [](const fs::path& vault) {
         fs::remove_all(vault);
         fs::create_directory(vault);
       },
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ScratchDirectory scratch;
    const fs::path vault = scratch / "vault";
    NativeFileStorage storage(vault);
    // "over" is synced by `set` before any staging, so staging it later writes over an existing
    // record.
    ASSERT_TRUE(storage.set("over", "old"));
    // The first stage opens the directory descriptor before the change, so later stages write into
    // the old directory through it.
    storage.stage("a", "first");
    c.change(vault);
    storage.stage("over", "new");
    storage.stage("b", std::string(100000, 'x'));
    vostrelle::test::RecordedLog log;
    if (!c.synced) {
      // `leadsTo` fails, and the error names the vault directory, not a record.
      EXPECT_EQ(errorMessageOf<StateError>([&] { storage.sync(); }), "could not write " + vault.string());
      continue;
    }
    storage.sync();
    EXPECT_EQ(storage.get("a"), "first");
    EXPECT_EQ(storage.get("over"), "new");
    EXPECT_EQ(storage.get("b"), std::string(100000, 'x'));
    // Sorted file names for "a", "b" and "over".
    EXPECT_EQ(namesIn(vault), (std::vector<std::string>{"YQ.sealed", "Yg.sealed", "b3Zlcg.sealed"}));
    for (const std::string& name : namesIn(vault)) EXPECT_EQ(modeOf(vault / name), 0600u) << name;
    // The next records are staged into the directory as it is then.
    fs::rename(vault, vault.string() + "-moved");
    fs::create_directory(vault);
    storage.stage("c", "later");
    storage.sync();
    EXPECT_EQ(storage.get("c"), "later");
  }
}

// Where a sync of the whole file system does not reach the disk, every staged record and the
// vault directory are synced on their own before `sync` returns, and a failed sync is a failed
// write.
TEST(NativeFileStorage, StagedRecordsAreDurableOnEveryFileSystem) {
  using FileSystem = files::NativeFiles::FileSystem;
  const struct {
    const char* what;
    FileSystem fileSystem;
    bool eachOnItsOwn;
  } cases[] = {
      {"a local disk", FileSystem{1, 0xEF53, ""}, false},
      {"virtiofs", FileSystem{1, 0x65735546, "virtiofs"}, false},
      {"sshfs", FileSystem{1, 0x65735546, "fuse.sshfs"}, true},
      {"NFS", FileSystem{1, 0x6969, ""}, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    for (const bool fails : {false, true}) {
      ScratchDirectory scratch;
      const std::string vault = scratch / "vault";
      auto files = std::make_shared<notes::testing::FaultyFiles>();
      // Every path reports the case's file system, which decides whether per-file syncs run.
      files->fileSystems = [&](const std::string&) { return c.fileSystem; };
      // With `fails` set, each single-file sync reports failure.
      files->fileSyncsFail = fails;
      NativeFileStorage storage(vault, files);
      storage.stage("a", "first");
      storage.stage("b", "second");
      vostrelle::test::RecordedLog log;
      // A failing file sync matters only where each file is synced on its own; elsewhere no file
      // sync is called, and `sync` succeeds.
      if (fails && c.eachOnItsOwn) {
        EXPECT_EQ(errorMessageOf<StateError>([&] { storage.sync(); }), "could not write " + vault);
        continue;
      }
      storage.sync();
      const std::vector<std::string> each{storage.fileFor("a"), storage.fileFor("b")};
      // The name set orders the syncs; "YQ" before "Yg" matches "a" before "b".
      EXPECT_EQ(files->syncedFiles, c.eachOnItsOwn ? each : std::vector<std::string>{});
      EXPECT_EQ(storage.get("b"), "second");
    }
  }
}

TEST(NativeFileStorage, AVaultPathNamingAFileStoresNothingAndSaysSo) {
  ScratchDirectory scratch;
  // A regular file at the vault path, so the directory can be neither used nor made.
  replaceFileAtomically(scratch / "file", asBytes("x"));
  NativeFileStorage storage(scratch / "file");
  vostrelle::test::RecordedLog log;
  EXPECT_FALSE(storage.set("k", "v"));
  EXPECT_EQ(errorMessageOf<StateError>([&] { storage.setChecked("k", "v"); }),
            "could not write " + storage.fileFor("k"));
  EXPECT_EQ(storage.get("k"), std::nullopt);
  // The file at the vault path keeps its content.
  EXPECT_EQ(contentOf(scratch / "file"), "x");
}

TEST(NativeFileStorage, ReplacingLeavesOnlyRecordFilesBehind) {
  ScratchDirectory scratch;
  NativeFileStorage storage(scratch.path());
  for (int i = 0; i < 20; ++i)
    ASSERT_TRUE(storage.set("k" + std::to_string(i % 3), std::string(1000 * i, 'x')));
  for (const std::string& name : namesIn(scratch.path())) {
    EXPECT_EQ(name.substr(name.size() - 7), ".sealed") << name;
  }
  // Exactly one file per key, and no temporaries.
  EXPECT_EQ(namesIn(scratch.path()).size(), 3u);
}

// What a replacement that did not finish left beside a record goes once no write can still own
// it; nothing else of that shape does.
TEST(NativeFileStorage, LeftoversOfInterruptedReplacementsGoAndNothingElse) {
  namespace fs = std::filesystem;
  ScratchDirectory scratch;
  NativeFileStorage storage(scratch.path());
  ASSERT_TRUE(storage.set("k", "v"));
  // Names the shape that `removeWriteLeftovers` takes for an old temporary of a record file.
  const std::vector<std::string> leftovers = {".aw.sealed.tmp.Ab12Cd", ".a-_0.sealed.tmp.zzzzzz"};
  // Each of these fails one check: a shorter suffix, a non-".sealed" target, a "+" in the stem, no
  // leading dot, or an empty stem.
  const std::vector<std::string> others = {".aw.sealed.tmp.Ab12C", ".notes.json.tmp.Ab12Cd",
                                           ".a+b.sealed.tmp.Ab12Cd", "aw.sealed.tmp.Ab12Cd",
                                           ".sealed.tmp.Ab12Cd"};
  // One minute older than `kAtomicWriteLeftoverAge`, so age alone would allow removal.
  const auto old = fs::file_time_type::clock::now() - kAtomicWriteLeftoverAge - std::chrono::minutes(1);
  for (const auto& name : leftovers) std::ofstream(scratch / name) << "half";
  for (const auto& name : others) std::ofstream(scratch / name) << "other";
  // A directory shaped like a leftover, which `unlinkat` without AT_REMOVEDIR does not remove.
  ASSERT_EQ(::mkdir((scratch / ".bw.sealed.tmp.Ab12Cd").c_str(), 0700), 0);
  for (const auto& name : namesIn(scratch.path())) fs::last_write_time(scratch / name, old);
  // Written after the times were set back, so it is fresh and treated as still being written.
  std::ofstream(scratch / ".cw.sealed.tmp.Ab12Cd") << "being written";

  vostrelle::test::RecordedLog log;
  storage.removeWriteLeftovers();
  std::vector<std::string> expected = others;
  expected.insert(expected.end(), {".bw.sealed.tmp.Ab12Cd", ".cw.sealed.tmp.Ab12Cd", "aw.sealed"});
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(namesIn(scratch.path()), expected);
  EXPECT_EQ(storage.get("k"), "v");
  // One warning for each of the two leftovers removed.
  EXPECT_EQ(log.messages(diagnostics::LogLevel::WARNING).size(), 2u);
}

}  // namespace
}  // namespace vostrelle::linked
