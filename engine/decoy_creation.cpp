// Planting decoys: recording them, saving the registry, then writing each
// file exclusively with the content its extension selects.
#include <algorithm>
#include <cerrno>
#include <map>
#include <new>

#include "content/decoy_documents.h"
#include "content/decoy_form.h"
#include "engine/decoy_removal.h"
#include "engine/planting_run.h"
#include "engine/registry/registry.h"
#include "korvane/file.h"
#include "korvane/folder.h"
#include "korvane/log.h"
#include "korvane/path.h"

namespace QMT::Module {
namespace {

using Korvane::Types::UInt128;
using Korvane::Utils::String;
using StringList = Korvane::Collections::DB::StringList;

bool WritePdf(Korvane::OS::File& file) {
  PdfDocument pdf;
  DecoyDocuments::FillPdf(pdf);
  const String bytes = pdf.Build();
  return !bytes.IsNull() && file.Write(bytes.GetText(), bytes.Len(), nullptr);
}

bool WriteDocx(Korvane::OS::File& file, const String& path) {
  DocxDocument docx;
  docx.SetPath(path);
  DecoyDocuments::FillDocx(docx);
  return docx.Write(file);
}

enum class Creation { kWritten, kSomethingThere, kNotCreated, kIncomplete };

// What creating a decoy file did and, when it could be confirmed that the
// file at the name after writing is the one created, its identity with the
// final size.
struct Created {
  Creation outcome = Creation::kNotCreated;
  bool identityKnown = false;
  Korvane::OS::FileIdentity identity;
};

// Creates the decoy `name` in its open folder exclusively (never over
// anything at the name, never through a link) and writes its content.
Created CreateDecoyFile(const Korvane::OS::Folder& folder, const char* name, const String& path,
                        const String& extension) {
  Created result;
  Korvane::OS::File file;
  if (!folder.CreateNewFile(name, file)) {
    result.outcome = file.LastError() == EEXIST ? Creation::kSomethingThere : Creation::kNotCreated;
    return result;
  }
  Korvane::OS::FileIdentity created;
  const bool createdKnown = file.GetIdentity(created);
  bool complete = false;
  switch (DecoyForm::KindOfExtension(extension)) {
    case DecoyForm::Kind::kPdf:
      complete = WritePdf(file);
      break;
    case DecoyForm::Kind::kDocx:
      complete = WriteDocx(file, path);
      break;
    case DecoyForm::Kind::kFiller:
      complete = DecoyDocuments::WriteFiller(file);
      break;
  }
  // Closing a file that was handed to the package writer changes nothing.
  complete = file.Close() && complete;
  // The package writer closes the file itself, so the final size is read
  // at the name, from the created file only.
  Korvane::OS::FileIdentity now;
  if (createdKnown && folder.GetIdentity(name, now) && now.SameFile(created)) {
    result.identityKnown = true;
    result.identity = now;
  }
  result.outcome = complete ? Creation::kWritten : Creation::kIncomplete;
  return result;
}

// The file name of a decoy path: what follows its last separator.
const char* NameOf(const String& path) {
  const char* text = path.GetText();
  const char* name = text;
  for (const char* c = text; *c != '\0'; ++c) {
    if (*c == '\\') name = c + 1;
  }
  return name;
}

// The parent folder of `folder` (in the decoy paths' spelling) and the
// folder's own name in it; false for a folder that is no parent's (a
// drive's root).
bool SplitFolder(const String& folder, String& parent, String& name) {
  return Korvane::OS::Path::CopyDirectoryName(folder, parent, false) &&
         Korvane::OS::Path::CopyFileName(folder, name, false) && !name.IsEmpty() &&
         !parent.IsEmpty();
}

}  // namespace

template <typename Visit>
void PlantingRun::VisitFolders(const std::vector<FolderBatch>& batches,
                               const std::vector<uint32_t>& chosen, Visit visit) {
  struct Place {
    uint32_t batch;
    String parent;  // empty for a folder that is no parent's
    String name;
  };
  std::vector<Place> places;
  places.reserve(chosen.size());
  for (const uint32_t b : chosen) {
    Place place{b, String(), String()};
    // A folder that is no parent's, or whose parts cannot be had, is opened
    // by its whole path.
    if (!SplitFolder(batches[b].folder, place.parent, place.name)) place.parent = String();
    places.push_back(std::move(place));
  }
  // The folders of one parent next to each other: a profile's folders
  // share its home, the homes their root.
  std::sort(places.begin(), places.end(), [](const Place& a, const Place& b) {
    const int parents = a.parent.Compare(b.parent, false);
    return parents < 0 || (parents == 0 && a.name.Compare(b.name, false) < 0);
  });
  // Each folder's work runs with its owner's identity, taken once for it
  // (and not at all when its parent's scope holds it already).
  const auto visitOne = [&visit](uint32_t b, Korvane::OS::Folder& folder, bool opened) {
    auto run = [&] { visit(b, folder, opened); };
    if (!opened || !folder.AsOwner(run)) run();
  };
  for (size_t at = 0; at < places.size();) {
    const String& parentPath = places[at].parent;
    size_t end = at + 1;
    while (end < places.size() && places[end].parent == parentPath) ++end;
    Korvane::OS::Folder parent;
    const bool parentOpened = !parentPath.IsNull() && parent.Open(parentPath);
    auto visitSiblings = [&] {
      for (size_t k = at; k < end; ++k) {
        const Place& place = places[k];
        Korvane::OS::Folder folder;
        const bool opened = parentOpened ? folder.OpenIn(parent, place.name.GetText())
                                         : folder.Open(batches[place.batch].folder);
        visitOne(place.batch, folder, opened);
      }
    };
    // The folders of one parent are opened and worked in with the parent's
    // owner's identity, taken once for all of them.
    if (!parentOpened || !parent.AsOwner(visitSiblings)) visitSiblings();
    at = end;
  }
}

bool PlantingRun::SaveRegistry() {
  KLOG_INFO("saving the registry", registry.Count());
  const bool saved = registry.Save();
  KLOG_INFO("registry saved", saved);
  return saved;
}

PlantingRun::~PlantingRun() {
  Finish();
}

void PlantingRun::Add(const String& path, const String& extension) {
  Planned decoy;
  decoy.path = path;
  decoy.extension = extension;
  // The module heap answers an exhausted host allocator with bad_alloc,
  // which must end here: this runs inside the host's Configure call and,
  // through Finish, in a destructor.
  try {
    planned.push_back(std::move(decoy));
  } catch (const std::bad_alloc&) {
    KLOG_ERROR("decoy cannot be planned: no memory", path);
    return;
  }
  if (planned.size() >= kBatchLimit) PlantPlanned();
}

bool PlantingRun::Takes(const String& path) {
  String folder;
  if (!Korvane::OS::Path::CopyDirectoryName(path, folder, false)) return true;  // for Add to judge
  const UInt128 key = Registry::FolderKey(folder.GetText());
  if (takenFolders.count(key) != 0 ||
      registry.Inspect(
          key, [](const StringList&, void*) { return true; }, nullptr)) {
    return true;
  }
  try {
    if (registry.Count() + takenFolders.size() < registry.MaxRecords()) {
      takenFolders.insert(key);
      return true;
    }
    NoteSkipped(FolderBatch{key, folder, {}});
  } catch (const std::bad_alloc&) {
    return true;  // planting judges the folder when it records it
  }
  return false;
}

void PlantingRun::Finish() {
  PlantPlanned();
  if (!skippedFolders.empty()) {
    // Said once per run: how many folders got no decoy, the registry's
    // room, and the first of them in the order the rules prefer them.
    String named("", false);
    for (const String& folder : firstSkipped) {
      if (!named.IsEmpty()) named.Add(", ");
      named.Add(folder);
    }
    KLOG_WARNING("folders skipped: the registry holds no more", skippedFolders.size(),
                 registry.MaxRecords(), named);
    skippedFolders.clear();
    firstSkipped.clear();
  }
}

bool PlantingRun::RecordPlanned(std::vector<FolderBatch>& batches) {
  std::map<UInt128, uint32_t> batchOfFolder;
  for (size_t i = 0; i < planned.size(); ++i) {
    Planned& decoy = planned[i];
    String folder;
    if (!Korvane::OS::Path::CopyDirectoryName(decoy.path, folder, false) ||
        *NameOf(decoy.path) == '\0') {
      KLOG_INFO("decoy path has no folder", decoy.path);
      continue;
    }
    const UInt128 key = Registry::FolderKey(folder.GetText());
    if (folder.Len() > Registry::kMaxFolderBytes) {
      if (tooLongFolders.insert(key).second) {
        KLOG_WARNING("folder too long for the registry: no decoys", Registry::kMaxFolderBytes,
                     folder);
      }
      continue;
    }
    const auto [found, added] =
        batchOfFolder.try_emplace(key, static_cast<uint32_t>(batches.size()));
    if (added) batches.push_back(FolderBatch{key, folder, {}});
    FolderBatch& batch = batches[found->second];
    bool twice = false;
    for (const size_t other : batch.decoys) twice = twice || planned[other].path == decoy.path;
    if (twice) {
      KLOG_INFO("decoy path already exists", decoy.path);
      continue;
    }
    decoy.batch = found->second;
    batch.decoys.push_back(i);
  }

  // Which folders get their decoys recorded, in planning order: a new
  // record would evict another folder's once the registry is full, whose
  // decoys would then stay on disk for good. A folder counts against the
  // room once chosen, even if all of its names turn out to be taken.
  std::vector<StringList> lists(batches.size());
  std::vector<uint32_t> chosen;
  uint32_t records = registry.Count();
  for (uint32_t b = 0; b < batches.size(); ++b) {
    const bool known = registry.Get(batches[b].key, lists[b]);
    if (!known && records >= registry.MaxRecords()) {
      NoteSkipped(batches[b]);
      batches[b].decoys.clear();
      continue;
    }
    if (!known) ++records;
    chosen.push_back(b);
  }
  // What is at the decoys' names already, each folder opened once; one
  // that cannot be opened holds nothing yet, and its decoys are listed all
  // the same.
  VisitFolders(batches, chosen, [&](uint32_t b, const Korvane::OS::Folder& folder, bool opened) {
    for (const size_t i : batches[b].decoys) {
      planned[i].taken = opened && folder.FileExists(NameOf(planned[i].path));
    }
  });

  bool anyRecorded = false;
  for (const uint32_t b : chosen) {
    FolderBatch& batch = batches[b];
    StringList& folderPaths = lists[b];
    std::vector<size_t> listed;
    for (const size_t i : batch.decoys) {
      Planned& decoy = planned[i];
      if (decoy.taken) {
        KLOG_INFO("decoy path already exists", decoy.path);
      } else if (folderPaths.IsValid() && folderPaths.Contains(decoy.path)) {
        listed.push_back(i);
      } else if (folderPaths.Add(decoy.path)) {
        listed.push_back(i);
      } else {
        KLOG_ERROR("folder list cannot take the decoy", decoy.path);
      }
    }
    if (listed.empty()) continue;
    if (!registry.Set(batch.key, folderPaths, true)) {
      KLOG_WARNING("decoys of a folder cannot be recorded", listed.size());
      continue;
    }
    for (const size_t i : listed) planned[i].recorded = true;
    anyRecorded = true;
  }
  return anyRecorded;
}

void PlantingRun::NoteSkipped(const FolderBatch& batch) {
  if (skippedFolders.insert(batch.key).second && firstSkipped.size() < kSkippedNamed) {
    firstSkipped.push_back(batch.folder);
  }
}

void PlantingRun::Unlist(const std::vector<FolderBatch>& batches, bool all) {
  for (const FolderBatch& batch : batches) {
    bool affected = false;
    for (const size_t i : batch.decoys) {
      affected = affected || (planned[i].recorded && (all || planned[i].unlist));
    }
    if (!affected) continue;
    StringList listed;
    registry.Get(batch.key, listed);
    StringList kept;
    const uint32_t count = listed.Count();
    for (uint32_t n = 0; n < count; ++n) {
      String entry;
      if (!listed.Get(n, entry)) continue;
      bool drop = false;
      for (const size_t i : batch.decoys) {
        const Planned& decoy = planned[i];
        drop = drop || (decoy.recorded && (all || decoy.unlist) && decoy.path == entry);
      }
      if (!drop) kept.Add(entry);
    }
    registry.Set(batch.key, kept, true);
  }
}

void PlantingRun::PlantPlanned() {
  if (planned.empty()) return;
  try {
    PlantBatches();
  } catch (const std::bad_alloc&) {
    // Every decoy file is listed in the saved registry before it is
    // created, so stopping here leaves none that removal cannot find.
    KLOG_ERROR("planting stopped: no memory", planned.size());
  }
  planned.clear();
  takenFolders.clear();
}

void PlantingRun::PlantBatches() {
  std::vector<FolderBatch> batches;
  if (RecordPlanned(batches)) {
    if (!SaveRegistry()) {
      // The registry file does not list the batch, so no file may be created.
      KLOG_WARNING("registry cannot be saved: decoys not planted", planned.size());
      Unlist(batches, true);
    } else {
      bool anyUnlisted = false;
      // Only folders with a decoy to write are opened: those skipped at the
      // registry's room, or whose names were all taken, are left alone.
      std::vector<uint32_t> withDecoys;
      for (uint32_t b = 0; b < batches.size(); ++b) {
        if (std::ranges::any_of(batches[b].decoys, [&](size_t i) { return planned[i].recorded; })) {
          withDecoys.push_back(b);
        }
      }
      VisitFolders(batches, withDecoys,
                   [&](uint32_t b, const Korvane::OS::Folder& folder, bool opened) {
                     if (CreateFolderDecoys(batches[b], folder, opened)) anyUnlisted = true;
                   });
      if (anyUnlisted) {
        Unlist(batches, false);
        SaveRegistry();
      }
    }
  }
}

bool PlantingRun::CreateFolderDecoys(const FolderBatch& batch, const Korvane::OS::Folder& folder,
                                     bool opened) {
  if (!opened) {
    size_t recorded = 0;
    for (const size_t i : batch.decoys) recorded += planned[i].recorded ? 1 : 0;
    // The paths stay listed: removing a missing file is silent.
    KLOG_WARNING("decoys cannot be written: their folder cannot be opened", batch.folder, errno,
                 recorded);
    return false;
  }
  bool anyUnlisted = false;
  // One identity for every decoy of the folder and the writes of each.
  const bool ran = folder.AsOwner([&] {
    for (const size_t i : batch.decoys) {
      Planned& decoy = planned[i];
      if (!decoy.recorded) continue;
      const Created created =
          CreateDecoyFile(folder, NameOf(decoy.path), decoy.path, decoy.extension);
      switch (created.outcome) {
        case Creation::kWritten:
          // Without a recorded identity, removal goes by the content.
          if (created.identityKnown) identities.Record(decoy.path, created.identity);
          break;
        case Creation::kNotCreated:
          // A path that could not be created stays listed: removing a
          // missing file is silent.
          break;
        case Creation::kSomethingThere:
          KLOG_INFO("decoy path appeared before creation", decoy.path);
          decoy.unlist = anyUnlisted = true;
          break;
        case Creation::kIncomplete: {
          // Only the file this run created goes; one that cannot be told
          // to be it stays listed, for removal to judge by its content.
          const Removal removal =
              created.identityKnown
                  ? RemoveDecoyFile(folder, NameOf(decoy.path), decoy.path, created.identity)
                  : Removal::kFailed;
          if (removal == Removal::kFailed) {
            KLOG_WARNING("decoy content incomplete: left for removal", decoy.path);
            break;
          }
          if (removal != Removal::kKept) {
            KLOG_WARNING("decoy content incomplete: decoy removed", decoy.path);
          }
          decoy.unlist = anyUnlisted = true;
          break;
        }
      }
    }
  });
  if (!ran) KLOG_WARNING("decoys cannot be written: identity cannot be taken", batch.folder);
  return anyUnlisted;
}

}  // namespace QMT::Module
