// Browse, BrowseNext and TranslateBrowsePathsToNodeIds over the address space.
#include <algorithm>

#include "opcua/server/ua_server.h"
#include "opcua/server/ua_server_request.h"

namespace opcua {

namespace {

// Each value is one bit of the client's resultMask, so a mask of 0x09 asks for the reference type
// and the browse name together.
enum ResultMask : std::uint32_t {
    kReferenceType = 0x01,
    kIsForward = 0x02,
    kNodeClass = 0x04,
    kBrowseName = 0x08,
    kDisplayName = 0x10,
    kTypeDefinition = 0x20,
};

// A node of another class is refused just like an id the space does not hold, so Browse answers
// both with the same status.
bool IsKnownReferenceType(const AddressSpace& space, const NodeId& type) {
    const Node* node = space.Find(type);
    return node && node->nodeClass == NodeClass::ReferenceType;
}

// Shared by Browse and TranslateBrowsePaths. A null wanted type matches any reference. Otherwise
// an exact match is tried first, and the type hierarchy is consulted only when the caller accepts
// subtypes.
bool ReferenceMatches(const AddressSpace& space, const Reference& ref, const NodeId& wanted,
                      bool includeSubtypes) {
    if (wanted.IsNull()) return true;
    const NodeId type = ref.ReferenceTypeId();
    if (type == wanted) return true;
    return includeSubtypes && space.IsReferenceSubtype(type, wanted);
}

// Fills the optional fields that the mask asks for.
ReferenceDescription Describe(const AddressSpace& space, const Reference& ref, std::uint32_t mask) {
    ReferenceDescription d;
    d.nodeId.nodeId = ref.target;
    if (mask & kReferenceType) d.referenceTypeId = ref.ReferenceTypeId();
    d.isForward = ref.isForward;
    const Node* target = space.Find(ref.target);
    // A reference may point to a node that the space does not hold. It is still reported, with
    // just the fields that come from the reference itself.
    if (!target) return d;
    if (mask & kNodeClass) d.nodeClass = static_cast<std::int32_t>(target->nodeClass);
    if (mask & kBrowseName) d.browseName = target->browseName;
    if (mask & kDisplayName) d.displayName = target->DisplayName();
    // Of the node classes, only objects and variables get a type definition, so for the rest the
    // field keeps its default even when the mask asks for it.
    if ((mask & kTypeDefinition) &&
        (target->nodeClass == NodeClass::Object || target->nodeClass == NodeClass::Variable))
        d.typeDefinition.nodeId = target->typeDefinition;
    return d;
}

}  // namespace

// Faults that concern the whole request are sent before any node is looked at. From then on, an
// error belongs to one node's result and the others are still answered, with results in the order
// of the request.
void UaServer::Browse(Request& r, Session& s) {
    BrowseRequest request;
    Decode(r.body, request);
    ORVET_UA_REQUIRE_DECODED(r);
    if (!request.viewId.IsNull()) return SendFault(r, status::BadViewIdUnknown);
    if (request.nodesToBrowse.empty()) return SendFault(r, status::BadNothingToDo);
    if (request.nodesToBrowse.size() > kMaxNodesPerBrowse) return SendFault(r, status::BadTooManyOperations);

    // Held to the end of the request, because the node pointers that Find returns below are read
    // through it.
    auto space = Space();
    // Zero means that the client sets no limit, so the server's own cap applies; a larger wish is
    // cut down to that cap.
    std::uint32_t maxRefs = request.requestedMaxReferencesPerNode == 0
                                ? kMaxReferencesPerBrowse
                                : std::min(request.requestedMaxReferencesPerNode, kMaxReferencesPerBrowse);
    BrowseResponse response;
    for (const BrowseDescription& desc : request.nodesToBrowse) {
        BrowseResult result;
        const Node* node = space->Find(desc.nodeId);
        // The enum comes from the wire and may hold any number, so its range is checked as an
        // integer. The filters below let everything through that is neither Forward nor Inverse,
        // and a stray value would otherwise act as Both.
        auto direction = static_cast<std::int32_t>(desc.browseDirection);
        if (direction < 0 || direction > 2) {
            result.statusCode = status::BadBrowseDirectionInvalid;
        } else if (!node) {
            result.statusCode = status::BadNodeIdUnknown;
        } else if (!desc.referenceTypeId.IsNull() && !IsKnownReferenceType(*space, desc.referenceTypeId)) {
            result.statusCode = status::BadReferenceTypeIdInvalid;
        } else {
            std::vector<ReferenceDescription> all;
            for (const Reference& ref : node->references) {
                if (desc.browseDirection == BrowseDirection::Forward && !ref.isForward) continue;
                if (desc.browseDirection == BrowseDirection::Inverse && ref.isForward) continue;
                if (!ReferenceMatches(*space, ref, desc.referenceTypeId, desc.includeSubtypes)) continue;
                const Node* target = space->Find(ref.target);
                // Node class values are themselves bits, so one AND tests membership. A target
                // missing from the space has no class and fails any mask but zero.
                if (desc.nodeClassMask != 0 &&
                    !(target && (desc.nodeClassMask & static_cast<std::uint32_t>(target->nodeClass))))
                    continue;
                all.push_back(Describe(*space, ref, desc.resultMask));
            }
            // All matches are gathered before the page is cut, which is how the code knows whether
            // a continuation point is needed at all.
            if (all.size() > maxRefs) {
                MutexLock lock(s.publishMutex);
                // With no room for another continuation point the node gets the error and no
                // references, rather than a first page whose rest could not be fetched.
                if (s.continuations.size() >= kMaxBrowseContinuationPoints) {
                    result.statusCode = status::BadNoContinuationPoints;
                } else {
                    // The key is eight bytes: the session's counter in the first four, low byte
                    // first, then the numeric session id in the same order. Counter 258 gives 02
                    // 01 00 00, so points of one session differ until the counter wraps.
                    std::string key(8, '\0');
                    std::uint32_t n = s.nextContinuation++;
                    for (int i = 0; i < 4; ++i) key[i] = static_cast<char>(n >> (8 * i));
                    for (int i = 4; i < 8; ++i)
                        key[i] = static_cast<char>(s.sessionId.numeric >> (8 * (i - 4)));
                    BrowseContinuation cp;
                    cp.maxReferences = maxRefs;
                    // The tail must be copied before resize cuts it off. With 25 matches and a
                    // limit of 10, 15 are stored here and 10 are returned.
                    cp.remaining.assign(all.begin() + maxRefs, all.end());
                    all.resize(maxRefs);
                    s.continuations.emplace(key, std::move(cp));
                    result.continuationPoint = key;
                    result.references = std::move(all);
                }
            } else {
                result.references = std::move(all);
            }
        }
        response.results.push_back(std::move(result));
    }
    Send(r, encoding_id::BrowseResponse, response);
}

// Continues or releases what Browse stored in the session. The address space is not consulted
// again, so the pages show the references as they were when Browse ran.
void UaServer::BrowseNext(Request& r, Session& s) {
    BrowseNextRequest request;
    Decode(r.body, request);
    ORVET_UA_REQUIRE_DECODED(r);
    if (request.continuationPoints.empty()) return SendFault(r, status::BadNothingToDo);
    if (request.continuationPoints.size() > kMaxNodesPerBrowse)
        return SendFault(r, status::BadTooManyOperations);
    BrowseResponse response;
    // Taken before the loop, since the iterator and the reference into the map must stay valid
    // while they are used.
    MutexLock lock(s.publishMutex);
    // A key named twice in one request is served twice: the second result goes on where the first
    // stopped, or is invalid if the first used the point up.
    for (const ByteString& key : request.continuationPoints) {
        BrowseResult result;
        auto it = s.continuations.find(key);
        if (it == s.continuations.end()) {
            result.statusCode = status::BadContinuationPointInvalid;
        } else if (request.releaseContinuationPoints) {
            s.continuations.erase(it);
        } else {
            BrowseContinuation& cp = it->second;
            // Uses the page size fixed by Browse. With 15 left and a size of 10, this call returns
            // 10 and keeps 5 under the same key; the next returns 5, erases the entry and hands
            // out no key.
            std::size_t n = std::min<std::size_t>(cp.maxReferences, cp.remaining.size());
            result.references.assign(cp.remaining.begin(),
                                     cp.remaining.begin() + static_cast<std::ptrdiff_t>(n));
            cp.remaining.erase(cp.remaining.begin(), cp.remaining.begin() + static_cast<std::ptrdiff_t>(n));
            if (cp.remaining.empty())
                s.continuations.erase(it);
            else
                result.continuationPoint = key;
        }
        response.results.push_back(std::move(result));
    }
    Send(r, encoding_id::BrowseNextResponse, response);
}

void UaServer::TranslateBrowsePaths(Request& r, Session&) {
    TranslateBrowsePathsRequest request;
    Decode(r.body, request);
    ORVET_UA_REQUIRE_DECODED(r);
    if (request.browsePaths.empty()) return SendFault(r, status::BadNothingToDo);
    if (request.browsePaths.size() > kMaxNodesPerTranslate) return SendFault(r, status::BadTooManyOperations);
    auto space = Space();
    TranslateBrowsePathsResponse response;
    for (const BrowsePath& path : request.browsePaths) {
        BrowsePathResult result;
        if (!space->Find(path.startingNode)) {
            result.statusCode = status::BadNodeIdUnknown;
        } else if (path.elements.empty()) {
            result.statusCode = status::BadNothingToDo;
        } else {
            // The walk goes level by level: current holds every node reached so far, and each path
            // element replaces it with the matching targets. One path can therefore end at several
            // nodes.
            std::vector<NodeId> current = {path.startingNode};
            for (const RelativePathElement& el : path.elements) {
                if (el.targetName.name.empty()) {
                    result.statusCode = status::BadBrowseNameInvalid;
                    break;
                }
                // An element without a reference type follows any hierarchical reference, which
                // needs subtypes switched on whatever the client sent.
                NodeId type =
                    el.referenceTypeId.IsNull() ? Ns0(id::HierarchicalReferences) : el.referenceTypeId;
                bool subtypes = el.referenceTypeId.IsNull() || el.includeSubtypes;
                std::vector<NodeId> next;
                for (const NodeId& from : current) {
                    const Node* node = space->Find(from);
                    if (!node) continue;
                    for (const Reference& ref : node->references) {
                        // Equal flags mean the wrong direction: a forward reference when the
                        // inverse is wanted, or the other way round.
                        if (ref.isForward == el.isInverse) continue;
                        if (!ReferenceMatches(*space, ref, type, subtypes)) continue;
                        const Node* target = space->Find(ref.target);
                        // Two nodes of one level may lead to the same target. It is kept once, so
                        // later levels and the final result hold no duplicates.
                        if (target && target->browseName == el.targetName &&
                            std::find(next.begin(), next.end(), ref.target) == next.end())
                            next.push_back(ref.target);
                    }
                }
                current = std::move(next);
                if (current.empty()) break;
            }
            // An element with an empty name leaves the loop with current still filled; this test
            // keeps those half-way nodes out of the targets.
            if (result.statusCode == status::Good) {
                if (current.empty()) {
                    result.statusCode = status::BadNoMatch;
                } else {
                    for (const NodeId& target : current)
                        result.targets.push_back({ExpandedNodeId{target, {}, 0}});
                }
            }
        }
        response.results.push_back(std::move(result));
    }
    Send(r, encoding_id::TranslateBrowsePathsResponse, response);
}

}  // namespace opcua
