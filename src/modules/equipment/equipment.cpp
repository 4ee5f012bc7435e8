#include "modules/equipment/equipment.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <optional>
#include <set>
#include <utility>

#include <nlohmann/json.hpp>

#include "base/base64.hpp"
#include "modules/config/config.hpp"
#include "modules/database/database.hpp"
#include "modules/equipment/keyedmutex.hpp"
#include "modules/logger/logger.hpp"
#include "modules/requestclient/requestclient.hpp"
#include "modules/utils/files.hpp"
#include "modules/utils/utils.hpp"

namespace equipment {
namespace {

namespace fs = std::filesystem;
using database::EquipmentDocumentation;

// Serialises edits per documentation id: the cleaning step of one edit must not remove a picture that
// another edit of the same documentation has just written.
KeyedMutex gEditLocks;

std::string jsonTypeName(const nlohmann::json& j) {
  switch (j.type()) {
    case nlohmann::json::value_t::object: return "object";
    case nlohmann::json::value_t::array: return "array";
    case nlohmann::json::value_t::string: return "string";
    case nlohmann::json::value_t::boolean: return "bool";
    case nlohmann::json::value_t::null: return "null";
    default: return "number";
  }
}

std::string stockItemUrl(const std::string& stockItemId) {
  return config::Cfg.StorixAPI.Base + "/api/stock/" + stockItemId + "/";
}

// Ids come from the database (our own UUIDs), but only a plain name may ever become a folder.
void removeFiles(const std::string& folder, const std::vector<std::string>& names) {
  for (const std::string& name : names) ::unlink((folder + name).c_str());
}

// The part thumbnail's path named by a stock item answer. A 404 answer (empty body) means the stock
// item does not exist (NotFound); anything else unreadable is the service's failure.
base::Result<std::string> thumbnailPath(const requestclient::StorixApiResponse& item) {
  const auto unreadable = [&item](std::string reason) {
    logger::Error("Failed to unmarshal json, err: %s", reason);
    return base::Fail(item.StatusCode == 404 ? base::ErrorKind::NotFound : base::ErrorKind::OutsideService,
                      std::move(reason));
  };
  const auto j = nlohmann::json::parse(item.Body, nullptr, false);
  if (j.is_discarded()) return unreadable(item.Body.empty() ? "unexpected end of JSON input" : "invalid JSON");
  if (!j.is_object()) return unreadable("json: cannot unmarshal " + jsonTypeName(j) + " into a stock item");
  const auto partDetail = j.find("part_detail");
  if (partDetail == j.end() || !partDetail->is_object())
    return unreadable("the stock item has no \"part_detail\" object");
  const auto thumbnail = partDetail->find("thumbnail");
  if (thumbnail == partDetail->end() || !thumbnail->is_string() || thumbnail->get_ref<const std::string&>().empty())
    return unreadable("the stock item's part has no \"thumbnail\" text");
  return thumbnail->get<std::string>();
}

// A note whose picture has been decoded but not yet written.
struct PreparedNote {
  Notes note;
  std::optional<DecodedPicture> picture;
};

// Decodes the pictures of the notes for which `isNewPicture(image)` holds. Every picture is decoded
// before anything is written, so a bad one leaves no file behind.
template <class IsNew>
base::Result<std::vector<PreparedNote>> preparePictures(std::vector<Notes> notes, IsNew isNewPicture) {
  std::vector<PreparedNote> prepared;
  prepared.reserve(notes.size());
  for (Notes& note : notes) {
    PreparedNote p{std::move(note), std::nullopt};
    if (isNewPicture(p.note.Image)) {
      auto picture = DecodeDataUrl(p.note.Image);
      if (!picture) {
        logger::Error("Failed to decode base64 string, err: %s", picture.error().message);
        return base::Fail(std::move(picture.error()));
      }
      p.picture = std::move(*picture);
      p.note.Image.clear();
    }
    prepared.push_back(std::move(p));
  }
  return prepared;
}

// Writes each decoded picture into `folder` under a new UUID name and puts the name into its note.
// On failure the pictures written so far are removed again.
base::Result<std::vector<std::string>> writePictures(const std::string& folder, std::vector<PreparedNote>& notes) {
  std::vector<std::string> written;
  for (PreparedNote& p : notes) {
    if (!p.picture) continue;
    const std::string name = utils::NewUuid() + "." + p.picture->extension;
    if (auto saved = utils::WriteNewFile(folder + name, p.picture->bytes, 0644); !saved) {
      logger::Error("Failed to save image, err: %s", saved.error());
      removeFiles(folder, written);
      return base::Fail(std::move(saved.error()));
    }
    p.picture.reset();  // the bytes are on disk; free them
    p.note.Image = name;
    written.push_back(name);
  }
  return written;
}

std::vector<Notes> notesOf(std::vector<PreparedNote>& prepared) {
  std::vector<Notes> out;
  out.reserve(prepared.size());
  for (PreparedNote& p : prepared) out.push_back(std::move(p.note));
  return out;
}

// Creates the folder of a new documentation (mode 0777 before the umask), and the folder above it
// when start-up could not.
base::Result<> createFolder(const std::string& folder) {
  std::error_code ec;
  fs::create_directories(config::Cfg.FolderPaths.PublicStatic + "equipmentdocumentation/", ec);
  if (::mkdir(folder.c_str(), 0777) != 0) {
    const int err = errno;
    return base::Fail(base::ErrnoError(err, "mkdir " + folder + ": " + std::strerror(err)));
  }
  return {};
}

// The names of the entries of `folder` that are not folders (files, links and the like).
base::Result<std::vector<std::string>> listFiles(const std::string& folder) {
  std::error_code ec;
  fs::directory_iterator it(folder, ec);
  if (ec) return base::Fail(base::ErrnoError(ec.value(), "open " + folder + ": " + ec.message()));
  std::vector<std::string> names;
  for (const fs::directory_iterator end; it != end; it.increment(ec)) {
    if (ec) break;
    std::error_code typeError;
    if (it->symlink_status(typeError).type() == fs::file_type::directory) continue;
    names.push_back(it->path().filename().string());
  }
  if (ec) return base::Fail(base::ErrnoError(ec.value(), "readdirent " + folder + ": " + ec.message()));
  return names;
}

}  // namespace

base::Result<std::vector<Notes>> ParseNotes(std::string_view notesJson) {
  const auto refused = [](std::string reason) { return base::Fail(base::ErrorKind::InvalidInput, std::move(reason)); };
  const auto j = nlohmann::json::parse(notesJson, nullptr, false);
  if (j.is_discarded()) return refused("invalid character in notes: not valid JSON");
  std::vector<Notes> notes;
  if (j.is_null()) return notes;
  if (!j.is_array()) return refused("json: cannot unmarshal " + jsonTypeName(j) + " into notes of type list");
  notes.reserve(j.size());
  for (const auto& item : j) {
    Notes note;
    if (!item.is_null()) {
      if (!item.is_object())
        return refused("json: cannot unmarshal " + jsonTypeName(item) + " into a note of type object");
      for (const auto& [key, value] : item.items()) {
        if (value.is_null()) continue;
        if (!value.is_string())
          return refused("json: cannot unmarshal " + jsonTypeName(value) + " into note value \"" + key +
                         "\" of type string");
        if (key == "Image") note.Image = value.get<std::string>();
        if (key == "Description") note.Description = value.get<std::string>();
      }
    }
    notes.push_back(std::move(note));
  }
  return notes;
}

std::string MarshalNotes(const std::vector<Notes>& notes) {
  if (notes.empty()) return "null";
  nlohmann::ordered_json list = nlohmann::ordered_json::array();
  for (const Notes& note : notes) list.push_back({{"Image", note.Image}, {"Description", note.Description}});
  return utils::MarshalJson(list);
}

base::Result<DecodedPicture> DecodeDataUrl(std::string_view image) {
  const auto comma = image.find(',');
  if (comma == std::string_view::npos)
    return base::Fail(base::ErrorKind::InvalidInput, "image is not a data URL: no comma");
  const std::string_view header = image.substr(0, comma);
  std::string_view data = image.substr(comma + 1);
  data = data.substr(0, data.find(','));
  auto bytes = base::Base64Decode(data);
  if (!bytes) return base::Fail(base::ErrorKind::InvalidInput, "illegal base64 data");
  return DecodedPicture{header == "data:image/png;base64" ? "png" : "jpeg", std::move(*bytes)};
}

std::string DocumentationFolder(std::string_view documentationId) {
  return config::Cfg.FolderPaths.PublicStatic + "equipmentdocumentation/" + std::string(documentationId) + "/";
}

base::Result<> CreateEquipmentDocumentation(const std::string& userId,
                                            const structs::CreateEquipmentDocumentationRequest& body) {
  auto notes = ParseNotes(body.Notes.text);
  if (!notes) {
    logger::Error("Failed to unmarshal json, err: %s", notes.error().message);
    return base::Fail(std::move(notes.error()));
  }
  auto prepared = preparePictures(std::move(*notes), [](const std::string& image) { return !image.empty(); });
  if (!prepared) return base::Fail(std::move(prepared.error()));

  EquipmentDocumentation doc;
  doc.Id = utils::NewUuid();
  const std::string folder = DocumentationFolder(doc.Id);
  if (auto made = createFolder(folder); !made) {
    logger::Error("Failed to create folder, err: %s", made.error().message);
    return made;
  }
  // From here on a failure removes the new folder with everything in it: a documentation is stored
  // whole or not at all.
  const auto discardFolder = [&] {
    std::error_code ec;
    fs::remove_all(folder, ec);
  };
  if (auto written = writePictures(folder, *prepared); !written) {
    discardFolder();
    return base::Fail(std::move(written.error()));
  }
  const std::string notesText = MarshalNotes(notesOf(*prepared));
  if (notesText.empty()) {
    logger::Error("Failed to marshal notes, err: %s", "cannot encode notes");
    discardFolder();
    return base::Fail(base::ErrorKind::Internal, "cannot encode notes");
  }

  doc.StockItemId = body.StockItemId;
  doc.Type = body.Type;
  doc.Title = body.Title;
  doc.Notes = notesText;
  doc.CreatedByUserId = userId;
  const structs::TimePoint now = structs::Now();
  doc.CreatedAt = now;
  doc.UpdatedAt = now;
  if (auto stored = database::Insert(database::DB(), doc); !stored) {
    logger::Error("Failed to create equipment documentation, err: %s", stored.error().message);
    discardFolder();
    return base::Fail(base::ErrorKind::Database, stored.error().message);
  }

  logger::AddSystemLog(
      "User %s has created the equipment document %s for the stock item %s with the title %s type %v description %s",
      userId, doc.Id, doc.StockItemId, doc.Title, doc.Type, doc.Notes);
  return {};
}

void GetEquipmentDocumentations(requestclient::StorixClient& storix, const std::string& userId,
                                const std::string& stockItemId, std::int64_t page, DocumentationsDone done) {
  const auto viewed = [userId, stockItemId](const structs::EquipmentDocumentationResponse& answer) {
    logger::AddSystemLog("User %s has viewed equipment documentation of the stock item %s. StatusCode: %s", userId,
                         stockItemId, std::to_string(answer.Status));
  };
  constexpr std::int64_t limit = utils::EquipmentDocumentationsPaginationLimit;
  // The id breaks ties of equal creation times, so that pages neither repeat nor skip a row.
  auto docs = utils::DbPageQuery<EquipmentDocumentation>(page, limit, "`created_at` DESC, `id` DESC",
                                                         "`stock_item_id` = ?", stockItemId);
  // A page that could not be read is not "no documentation": the service is not asked about the item.
  if (!docs) {
    logger::Error("Failed to read the equipment documentations of the stock item %s: %s", stockItemId,
                  docs.error().message);
    return done(base::Fail(std::move(docs.error())));
  }
  if (!docs->empty()) {
    const auto pages = utils::GetTotalPages<EquipmentDocumentation>(limit, "`stock_item_id` = ?", stockItemId);
    if (!pages) {
      logger::Error("Failed to count the equipment documentations of the stock item %s: %s", stockItemId,
                    pages.error().message);
      return done(base::Fail(pages.error()));
    }
    structs::EquipmentDocumentationResponse answer;
    answer.Status = 200;
    answer.TotalPages = *pages;
    answer.Documentations = std::move(*docs);
    viewed(answer);
    done(std::move(answer));
    return;
  }
  // Without documentation, the inventory service tells whether the item exists at all. `done` is shared
  // by the job and its refusal, exactly one of which runs.
  auto shared = std::make_shared<DocumentationsDone>(std::move(done));
  storix.submit(
      [&storix, stockItemId, viewed, shared] {
        auto item = storix.request("GET", stockItemUrl(stockItemId));
        if (!item) {
          logger::Error("Storix api request error: %s", item.error().message);
          return (*shared)(base::Fail(std::move(item.error())));
        }
        structs::EquipmentDocumentationResponse answer;
        answer.Status = item->StatusCode;
        answer.TotalPages = 0;
        viewed(answer);
        (*shared)(std::move(answer));
      },
      [shared] {
        (*shared)(base::Fail(base::ErrorKind::OutsideService, "no free slot for an inventory request",
                             requestclient::kNoSlot));
      });
}

base::Result<database::EquipmentDocumentation> GetEquipmentDocumentation(const std::string& stockItemId,
                                                                         const std::string& documentationId) {
  auto doc = database::First<EquipmentDocumentation>(database::DB(), "`id` = ? AND `stock_item_id` = ?",
                                                     {documentationId, stockItemId});
  if (doc) return std::move(*doc);
  if (doc.error().notFound()) return EquipmentDocumentation{};
  logger::Error("Failed to read equipment documentation %s: %s", documentationId, doc.error().message);
  return base::Fail(std::move(doc.error()));
}

base::Result<> EditEquipmentDocumentation(const std::string& userId,
                                          const structs::EditEquipmentDocumentationRequest& body) {
  auto notes = ParseNotes(body.Notes.text);
  if (!notes) {
    logger::Error("Failed to unmarshal json, err: %s", notes.error().message);
    return base::Fail(std::move(notes.error()));
  }

  auto stored = database::FirstColumns<EquipmentDocumentation>(database::DB(), {"id"}, "`id` = ?",
                                                               {body.DocumentationId});
  if (!stored || !utils::IsPlainFileName(stored->Id)) {
    const std::string reason = stored ? std::string("unusable id") : stored.error().message;
    logger::Error("Failed to find equipment documentation %s, err: %s", body.DocumentationId, reason);
    // No row and an unreadable table are told apart; a stored id that cannot name a folder is ours.
    if (stored) return base::Fail(base::ErrorKind::Internal, reason);
    return base::Fail(stored.error().notFound() ? base::ErrorKind::NotFound : base::ErrorKind::Database, reason);
  }
  // Only the stored id forms the folder path.
  const std::string id = stored->Id;
  const std::string folder = DocumentationFolder(id);
  auto prepared = preparePictures(std::move(*notes), [](const std::string& image) { return image.starts_with("data:"); });
  if (!prepared) return base::Fail(std::move(prepared.error()));

  // Decoding needs no lock; from listing the folder to the last removal, one edit of this documentation
  // at a time.
  const auto guard = gEditLocks.lock(id);

  // The folder is listed before the new pictures are written: what is removed below is only ever a file
  // that was there before this edit and that no note names.
  auto present = listFiles(folder);
  if (!present) {
    logger::Error("Failed to read directory, err: %s", present.error().message);
    return base::Fail(std::move(present.error()));
  }
  auto written = writePictures(folder, *prepared);
  if (!written) return base::Fail(std::move(written.error()));

  const std::vector<Notes> edited = notesOf(*prepared);
  const std::string notesText = MarshalNotes(edited);
  if (notesText.empty()) {
    logger::Error("Failed to marshal notes, err: %s", "cannot encode notes");
    removeFiles(folder, *written);
    return base::Fail(base::ErrorKind::Internal, "cannot encode notes");
  }

  // updated_at is set with the other columns. The row changes before any old picture goes, so a failed update leaves the stored notes and every
  // file they name as they were.
  auto updated = database::UpdateColumns<EquipmentDocumentation>(
      database::DB(),
      {{"type", std::uint64_t{body.Type}}, {"title", body.Title}, {"notes", notesText}}, "`id` = ?", {id});
  if (!updated) {
    logger::Error("Failed to update equipment documentation %s, err: %s", id, updated.error().message);
    removeFiles(folder, *written);
    return base::Fail(base::ErrorKind::Database, updated.error().message);
  }

  std::set<std::string, std::less<>> named;
  for (const Notes& note : edited) named.insert(note.Image);
  for (const std::string& name : *present) {
    if (named.contains(name)) continue;
    std::error_code ec;
    fs::remove(folder + name, ec);
    if (ec) {
      std::string reason = "remove " + folder + name + ": " + ec.message();
      logger::Error("Failed to remove file, err: %s", reason);
      return base::Fail(base::ErrnoError(ec.value(), std::move(reason)));
    }
  }

  logger::AddSystemLog("User %s has updated the equipment document %s to title %s type %s and description %s",
                       userId, id, body.Title, std::to_string(body.Type), notesText);
  return {};
}

base::Result<requestclient::StorixApiResponse> GetEquipmentStorixThumbnail(requestclient::StorixClient& storix,
                                                                           const std::string& stockItemId) {
  // The stock item's answer (text, parsed JSON and its share of the budget) is gone before the picture
  // is asked for.
  auto picturePath = [&]() -> base::Result<std::string> {
    auto item = storix.request("GET", stockItemUrl(stockItemId));
    if (!item) {
      logger::Error("Storix api request error: %s", item.error().message);
      return base::Fail(std::move(item.error()));
    }
    return thumbnailPath(*item);
  }();
  if (!picturePath) return base::Fail(std::move(picturePath.error()));

  auto picture = storix.request("GET", config::Cfg.StorixAPI.Base + "/" + *picturePath);
  if (!picture) {
    logger::Error("Storix api request error: %s", picture.error().message);
    return base::Fail(std::move(picture.error()));
  }
  // An error page or no answer at all is not a picture: it is reported, not passed on as one.
  if (picture->StatusCode < 200 || picture->StatusCode > 299) {
    logger::Error("Storix thumbnail request failed, code: %d", picture->StatusCode);
    return base::Fail(base::ErrorKind::OutsideService,
                      "Storix thumbnail request failed, code: " + std::to_string(picture->StatusCode));
  }
  return std::move(*picture);
}

}  // namespace equipment
