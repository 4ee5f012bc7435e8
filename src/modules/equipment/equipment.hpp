#pragma once
// Equipment documentation: documentation records (title, type, notes with pictures) attached to stock
// items of the inventory service, their picture files below
// Cfg.FolderPaths.PublicStatic + "equipmentdocumentation/<documentation id>/", and the thumbnail proxy.
// Every operation may be called from any HTTP worker at once and never throws. An operation that fails
// has written its console error; its kind says what failed (InvalidInput: notes or pictures of the
// request, NotFound, Database, OutsideService: the inventory service, Internal: the picture files), and
// the caller answers 500 whatever the kind, except 503 for an inventory request that found no slot
// (OutsideService with the code requestclient::kNoSlot).
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.hpp"
#include "modules/database/records.hpp"
#include "modules/requestclient/requestclient.hpp"
#include "modules/structs/requests.hpp"

namespace equipment {

// One note as stored inside EquipmentDocumentation.Notes: the picture's file name in the
// documentation's folder (or empty) and the note's text.
struct Notes {
  std::string Image;
  std::string Description;

  bool operator==(const Notes&) const = default;
};

// Reads the "notes" JSON text: a list (or null) of objects (or null) whose values are all strings (or
// null); "Image" and "Description" are taken, other keys ignored. The reason on failure (kind
// InvalidInput) has the form of a JSON decoding error.
base::Result<std::vector<Notes>> ParseNotes(std::string_view notesJson);

// The JSON text stored for a list of notes: [{"Image":...,"Description":...},...], "null" when empty.
std::string MarshalNotes(const std::vector<Notes>& notes);

// A picture sent as a data URL "<header>,<standard base64>".
struct DecodedPicture {
  std::string extension;  // "png" for the header "data:image/png;base64" exactly, else "jpeg"
  std::string bytes;
};
// Splits at the commas (the second piece is the data, any further pieces are ignored) and decodes.
// A value without a comma, or data that is not valid standard base64, gives the reason (InvalidInput).
base::Result<DecodedPicture> DecodeDataUrl(std::string_view image);

// The folder of a documentation's pictures, ending in "/".
std::string DocumentationFolder(std::string_view documentationId);

// POST /v1/equipment/documentation/create: stores a new documentation with a new id and folder, one
// file per picture (named by a new UUID), and the system log line. Nothing stays behind on failure.
base::Result<> CreateEquipmentDocumentation(const std::string& userId,
                                            const structs::CreateEquipmentDocumentationRequest& body);

// GET /v1/equipment/documentations/:stockItemId: one page of 3 documentations, newest first. When the
// page is empty, "Status" is the inventory service's answer for the stock item (0 when unreachable)
// and "TotalPages" 0; otherwise "Status" is 200. Fails when the documentations cannot be read or
// counted (Database: the service is not asked then), when the service cannot be asked at all
// (OutsideService), or when no slot of `storix` freed in time (OutsideService, code kNoSlot).
// `done` is called once: on the calling thread when a page was read, else on a thread of `storix`.
using DocumentationsDone = std::function<void(base::Result<structs::EquipmentDocumentationResponse>)>;
void GetEquipmentDocumentations(requestclient::StorixClient& storix, const std::string& userId,
                                const std::string& stockItemId, std::int64_t page, DocumentationsDone done);

// GET /v1/equipment/documentation/:stockItemId/:documentationId: the documentation whose id and stock
// item both match, else the empty record; the database's error when it cannot be read.
base::Result<database::EquipmentDocumentation> GetEquipmentDocumentation(const std::string& stockItemId,
                                                           const std::string& documentationId);

// POST /v1/equipment/documentation/edit: writes the new pictures, updates type, title and notes, then
// removes every file of the folder that no note names. Edits of one documentation run one at a time.
// A documentation id that is not stored fails (NotFound) without touching anything.
base::Result<> EditEquipmentDocumentation(const std::string& userId,
                                          const structs::EditEquipmentDocumentationRequest& body);

// GET /v1/equipment/thumbnail/:stockItemId: the answer holding the stock item's part thumbnail (its
// Body), fetched from the inventory service through `storix`; the bytes stay held in the client's budget
// until the answer is dropped. Fails when the item cannot be read (NotFound when the service answers
// 404), names no thumbnail, or the picture itself is not delivered (no answer, an answer abandoned for
// its size, or a status other than 2xx). Blocks: call it inside a job of `storix` (Thumbnails does).
base::Result<requestclient::StorixApiResponse> GetEquipmentStorixThumbnail(requestclient::StorixClient& storix,
                                                                           const std::string& stockItemId);

}  // namespace equipment
