/*
 * Plays the server end of a room so that a client can join, publish and be watched without a real
 * one. A request passes the token check, gets its join or reconnect message, and from then on its
 * signalling messages are dispatched by case; an offer builds a receiving pipeline whose decoded
 * frames and data packets are recorded. Signalling runs on the GLib loop thread, while GStreamer
 * calls back on threads of its own, so those callbacks post outgoing messages to the loop. What
 * they observe goes into Seen under a mutex, and the test thread sleeps on a condition variable
 * until it holds what the test expects.
 */
#include "desktop/tests/support/media_stand_in.hpp"

#include <regex>

#include <boost/json.hpp>
#include <gst/gst.h>
#include <gst/sdp/sdp.h>
#include <gst/video/video.h>
#define GST_USE_UNSTABLE_API
#include <gst/webrtc/webrtc.h>
#include <libsoup/soup.h>
#include <nice/agent.h>

namespace tovik_app {

struct MediaStandIn::Impl {
  explicit Impl(const StandInScript& s) : script(s) {}

  // Refers to script_ of the owning MediaStandIn, which is declared before impl_ and so is built
  // before it and destroyed after it.
  const StandInScript& script;
  // Set in the constructor before the server starts listening and not changed afterwards, so the
  // streaming thread reads it without the mutex. Null means that received frames pass through
  // undecrypted.
  std::unique_ptr<FrameCryptor> cryptor;
  GLibLoop loop{"media-stand-in"};
  SoupServer* server = nullptr;
  SoupWebsocketConnection* socket = nullptr;  // loop thread
  GstElement* pipeline = nullptr;
  GstElement* webrtc = nullptr;
  GstElement* depay = nullptr;           // of the received video (loop and streaming threads)
  GstElement* offer_pipeline = nullptr;  // the subscriber connection, offered by this side
  GstElement* offerer = nullptr;

  // Guards seen and depay. The pipelines and the socket are not covered by it: they are handled on
  // the loop thread.
  mutable std::mutex mutex;
  std::condition_variable changed;
  Seen seen;

  // Applies one change to seen under the lock, then wakes the waiters after releasing it, so that
  // a woken thread does not block at once on the same mutex. The change must not call note() or
  // seen() itself, as the mutex is not recursive.
  template <class F>
  void note(F change) {
    {
      std::lock_guard lock(mutex);
      change(seen);
    }
    changed.notify_all();
  }

  // Must run on the loop thread, which owns the socket. Without an open connection the message is
  // dropped silently, which also covers candidates that were posted before stop() and run after
  // it.
  void send(const livekit::SignalResponse& response) {
    if (socket == nullptr || soup_websocket_connection_get_state(socket) != SOUP_WEBSOCKET_STATE_OPEN) return;
    const std::string bytes = response.SerializeAsString();
    soup_websocket_connection_send_binary(socket, bytes.data(), bytes.size());
  }

  // An early handler runs once the request headers are in, before the WebSocket upgrade. Setting a
  // status here ends the request as a plain 401, so connected() does not run for it and neither
  // joins nor resumes goes up.
  static void early(SoupServer*, SoupServerMessage* message, const char*, GHashTable* query, gpointer data) {
    auto* self = static_cast<Impl*>(data);
    const char* token = query != nullptr ? static_cast<const char*>(g_hash_table_lookup(query, "access_token")) : nullptr;
    const char* reconnect = query != nullptr ? static_cast<const char*>(g_hash_table_lookup(query, "reconnect")) : nullptr;
    const bool resume = reconnect != nullptr && std::string_view(reconnect) == "1";
    // The token is checked for joins and resumes alike. With refuse_resumes set, reconnect=1 is
    // refused even with the right token, while a request without that parameter can still join.
    if (token == nullptr || self->script.token != token || (resume && self->script.refuse_resumes)) {
      soup_server_message_set_status(message, SOUP_STATUS_UNAUTHORIZED, nullptr);
      self->note([](Seen& s) { ++s.refused; });
    }
  }

  static void connected(SoupServer*, SoupServerMessage* message, const char*, SoupWebsocketConnection* connection,
                        gpointer data) {
    auto* self = static_cast<Impl*>(data);
    // A client that reconnects brings a new connection, so the reference to the earlier one is
    // released before the new one is stored. From here on send() writes to the latest socket.
    if (self->socket != nullptr) g_object_unref(self->socket);
    self->socket = SOUP_WEBSOCKET_CONNECTION(g_object_ref(connection));
    g_signal_connect(connection, "message", G_CALLBACK(&Impl::on_frame), self);
    const char* query = g_uri_get_query(soup_server_message_get_uri(message));
    const bool resume = query != nullptr && std::string_view(query).find("reconnect=1") != std::string_view::npos;
    livekit::SignalResponse response;
    if (resume) {
      self->note([](Seen& s) { ++s.resumes; });
      // Calling the mutable accessor selects this member of the message's oneof, although it has
      // no fields set. Without the call the client would receive a response of no kind at all.
      response.mutable_reconnect();
    } else {
      self->note([](Seen& s) { ++s.joins; });
      auto* join = response.mutable_join();
      join->mutable_room()->set_name(self->script.room);
      join->mutable_room()->set_sid("RM_standin");
      join->mutable_participant()->set_sid("PA_standin");
      join->mutable_participant()->set_identity(self->script.identity);
      join->set_server_version("stand-in");
      join->set_subscriber_primary(self->script.offer_subscriber);
      join->set_ping_interval(self->script.ping_interval);
      join->set_ping_timeout(self->script.ping_timeout);
    }
    self->send(response);
    // The join has to reach the client before the offer, and both go out on the same socket in
    // this order. A resume makes no new offer, because the subscriber connection of the first join
    // is still there.
    if (!resume && self->script.offer_subscriber) self->offer_subscriber();
  }

  // Dispatches one signalling message on the loop thread. Text frames and bytes that do not parse
  // are ignored without an answer, and so are the message kinds that have no case here.
  static void on_frame(SoupWebsocketConnection*, gint type, GBytes* message, gpointer data) {
    if (type != SOUP_WEBSOCKET_DATA_BINARY) return;
    auto* self = static_cast<Impl*>(data);
    gsize size = 0;
    const void* bytes = g_bytes_get_data(message, &size);
    livekit::SignalRequest request;
    if (!request.ParseFromArray(bytes, static_cast<int>(size))) return;
    using Case = livekit::SignalRequest::MessageCase;
    switch (request.message_case()) {
      case Case::kAddTrack: {
        self->note([&](Seen& s) { s.track = request.add_track(); });
        livekit::SignalResponse response;
        auto* published = response.mutable_track_published();
        // The client chose this cid for its track; echoing it lets the client match the answer to
        // its own request.
        published->set_cid(request.add_track().cid());
        published->mutable_track()->set_sid("TR_standin");
        published->mutable_track()->set_name(request.add_track().name());
        published->mutable_track()->set_type(livekit::VIDEO);
        self->send(response);
        break;
      }
      case Case::kOffer:
        self->answer(request.offer().sdp());
        break;
      case Case::kAnswer:
        self->apply_subscriber_answer(request.answer().sdp());
        break;
      case Case::kTrickle: {
        // The overload with an error code keeps a malformed candidate from throwing through the C
        // frames of the signal emission that called this function.
        boost::system::error_code error;
        auto init = boost::json::parse(request.trickle().candidateinit(), error);
        // The client has two connections, and the target says which one the candidate is for:
        // offerer is the peer of its subscriber side, webrtc the peer of its publisher side. A
        // candidate that arrives before that element exists is dropped.
        GstElement* target = request.trickle().target() == livekit::SUBSCRIBER ? self->offerer : self->webrtc;
        if (error || !init.is_object() || target == nullptr) break;
        const auto* candidate = init.as_object().if_contains("candidate");
        const auto* index = init.as_object().if_contains("sdpMLineIndex");
        // The parser stores an integer as int64 whenever it fits, so an ordinary index such as 0
        // passes this check; a string or a fraction does not.
        if (candidate == nullptr || !candidate->is_string() || index == nullptr || !index->is_int64()) break;
        g_signal_emit_by_name(target, "add-ice-candidate", static_cast<guint>(index->as_int64()),
                              candidate->as_string().c_str());
        break;
      }
      case Case::kLeave:
        self->note([](Seen& s) { s.client_left = true; });
        break;
      case Case::kPingReq: {
        self->note([](Seen& s) { ++s.pings; });
        // The ping is counted before this check, so a test with answer_pings off can still see
        // that the client keeps asking while it gets no reply.
        if (!self->script.answer_pings) break;
        livekit::SignalResponse response;
        response.mutable_pong_resp()->set_last_ping_timestamp(request.ping_req().timestamp());
        self->send(response);
        break;
      }
      default:
        break;
    }
  }

  // A receiving browser takes the parameter sets from the stream only; webrtcbin's depayloader
  // would also put those of the offer in front of the first key frame, which changes the clear
  // header of that sealed frame.
  static std::string without_sprop(std::string sdp) {
    // The match takes the separator in front and stops at the next semicolon or line end, so
    // "packetization-mode=1;sprop-parameter-sets=AAA,BBB;profile-level-id=42e01f" becomes
    // "packetization-mode=1;profile-level-id=42e01f" and the other parameters stay.
    static const std::regex sprop(";?sprop-parameter-sets=[^;\r\n]*");
    return std::regex_replace(sdp, sprop, "");
  }

  // Applies the publisher's offer and sends back an answer. The receiver is built on the first
  // offer and reused for later ones, so a renegotiation keeps its connection. Both waits block the
  // loop thread, which works because webrtcbin carries out these requests on its own thread.
  void answer(const std::string& sdp_text) {
    if (pipeline == nullptr) build_receiver();
    GstSDPMessage* sdp = nullptr;
    gst_sdp_message_new_from_text(without_sprop(sdp_text).c_str(), &sdp);
    // The description takes ownership of sdp, so freeing the description below frees both.
    GstWebRTCSessionDescription* offer = gst_webrtc_session_description_new(GST_WEBRTC_SDP_TYPE_OFFER, sdp);
    GstPromise* set = gst_promise_new();
    g_signal_emit_by_name(webrtc, "set-remote-description", offer, set);
    // The answer is derived from the remote description, so that must be in place before
    // create-answer is emitted.
    gst_promise_wait(set);
    gst_promise_unref(set);
    gst_webrtc_session_description_free(offer);
    GstPromise* created = gst_promise_new();
    g_signal_emit_by_name(webrtc, "create-answer", nullptr, created);
    gst_promise_wait(created);
    GstWebRTCSessionDescription* answer = nullptr;
    if (const GstStructure* reply = gst_promise_get_reply(created)) {
      // This copies the description out of the reply, so it survives the release of the promise
      // and has to be freed separately.
      gst_structure_get(reply, "answer", GST_TYPE_WEBRTC_SESSION_DESCRIPTION, &answer, nullptr);
    }
    gst_promise_unref(created);
    if (answer == nullptr) return;
    // Setting the local description starts ICE gathering. Candidates found meanwhile are posted to
    // the loop, which is busy in this function, so they reach the client after the answer they
    // belong to.
    g_signal_emit_by_name(webrtc, "set-local-description", answer, nullptr);
    gchar* text = gst_sdp_message_as_text(answer->sdp);
    livekit::SignalResponse response;
    response.mutable_answer()->set_type("answer");
    response.mutable_answer()->set_sdp(text);
    g_free(text);
    gst_webrtc_session_description_free(answer);
    send(response);
  }

  // Once an agent has been given a local address, libnice gathers from the given addresses instead
  // of looking up the interfaces. This must therefore run before gathering starts, that is, before
  // a local description is set. Both g_object_get calls return new references, which are released
  // at the end.
  static void loopback_only(GstElement* webrtc) {
    GstWebRTCICE* ice = nullptr;
    g_object_get(webrtc, "ice-agent", &ice, nullptr);
    NiceAgent* agent = nullptr;
    g_object_get(ice, "agent", &agent, nullptr);
    NiceAddress loopback;
    nice_address_init(&loopback);
    nice_address_set_from_string(&loopback, "127.0.0.1");
    nice_agent_add_local_address(agent, &loopback);
    g_object_unref(agent);
    gst_object_unref(ice);
  }

  void build_receiver() {
    pipeline = gst_pipeline_new("stand-in");
    webrtc = gst_element_factory_make("webrtcbin", "receiver");
    gst_util_set_object_arg(G_OBJECT(webrtc), "bundle-policy", "max-bundle");
    // The bin takes over the element's floating reference. The webrtc pointer is borrowed from
    // here on and is valid as long as the pipeline is.
    gst_bin_add(GST_BIN(pipeline), webrtc);
    loopback_only(webrtc);
    g_signal_connect(webrtc, "pad-added", G_CALLBACK(&Impl::on_pad), this);
    g_signal_connect(webrtc, "on-ice-candidate", G_CALLBACK(&Impl::on_candidate), this);
    g_signal_connect(webrtc, "on-data-channel", G_CALLBACK(&Impl::on_channel), this);
    // The state changes after the signals are connected, so no pad, candidate or channel can
    // appear without its handler.
    gst_element_set_state(pipeline, GST_STATE_PLAYING);
  }

  // The subscriber connection: this side offers (a data channel only, nothing is subscribed).
  void offer_subscriber() {
    offer_pipeline = gst_pipeline_new("stand-in-subscriber");
    offerer = gst_element_factory_make("webrtcbin", "offerer");
    gst_util_set_object_arg(G_OBJECT(offerer), "bundle-policy", "max-bundle");
    gst_bin_add(GST_BIN(offer_pipeline), offerer);
    loopback_only(offerer);
    g_signal_connect(offerer, "on-ice-candidate", G_CALLBACK(&Impl::on_subscriber_candidate), this);
    // webrtcbin creates data channels only after it has left the NULL state. The channel in turn
    // has to exist before create-offer, since it is what gives this offer a section to negotiate.
    gst_element_set_state(offer_pipeline, GST_STATE_READY);
    GstWebRTCDataChannel* channel = nullptr;
    g_signal_emit_by_name(offerer, "create-data-channel", "_reliable", nullptr, &channel);
    // The channel opens once ICE, DTLS and SCTP are up: the whole connection works.
    if (channel != nullptr) {
      g_signal_connect(channel, "on-open", G_CALLBACK(&Impl::on_subscriber_open), this);
      // The signal returned a reference of its own; webrtcbin keeps the channel alive without it.
      g_object_unref(channel);
    }
    gst_element_set_state(offer_pipeline, GST_STATE_PLAYING);
    GstPromise* created = gst_promise_new();
    g_signal_emit_by_name(offerer, "create-offer", nullptr, created);
    gst_promise_wait(created);
    GstWebRTCSessionDescription* offer = nullptr;
    if (const GstStructure* reply = gst_promise_get_reply(created)) {
      gst_structure_get(reply, "offer", GST_TYPE_WEBRTC_SESSION_DESCRIPTION, &offer, nullptr);
    }
    gst_promise_unref(created);
    if (offer == nullptr) return;
    g_signal_emit_by_name(offerer, "set-local-description", offer, nullptr);
    gchar* text = gst_sdp_message_as_text(offer->sdp);
    livekit::SignalResponse response;
    response.mutable_offer()->set_type("offer");
    response.mutable_offer()->set_sdp(text);
    response.mutable_offer()->set_id(1);
    g_free(text);
    gst_webrtc_session_description_free(offer);
    send(response);
  }

  // Completes the exchange begun by offer_subscriber(). An answer without an earlier offer is
  // ignored. No promise is passed, so the loop does not wait; success shows later, when the
  // channel opens and subscriber_connected is set.
  void apply_subscriber_answer(const std::string& sdp_text) {
    if (offerer == nullptr) return;
    GstSDPMessage* sdp = nullptr;
    gst_sdp_message_new_from_text(sdp_text.c_str(), &sdp);
    GstWebRTCSessionDescription* answer = gst_webrtc_session_description_new(GST_WEBRTC_SDP_TYPE_ANSWER, sdp);
    g_signal_emit_by_name(offerer, "set-remote-description", answer, nullptr);
    gst_webrtc_session_description_free(answer);
  }

  static void on_subscriber_candidate(GstElement*, guint mline, gchar* candidate, gpointer data) {
    auto* self = static_cast<Impl*>(data);
    boost::json::object init{{"candidate", candidate}, {"sdpMLineIndex", mline}};
    livekit::SignalResponse response;
    response.mutable_trickle()->set_candidateinit(boost::json::serialize(init));
    response.mutable_trickle()->set_target(livekit::SUBSCRIBER);
    // This runs on a webrtcbin thread, and the socket may be used on the loop thread only. The
    // response is captured by value because the local one is gone by the time the task runs.
    self->loop.post([self, response] { self->send(response); });
  }

  static void on_subscriber_open(GstWebRTCDataChannel*, gpointer data) {
    static_cast<Impl*>(data)->note([](Seen& s) { s.subscriber_connected = true; });
  }

  static void on_candidate(GstElement*, guint mline, gchar* candidate, gpointer data) {
    auto* self = static_cast<Impl*>(data);
    boost::json::object init{{"candidate", candidate}, {"sdpMLineIndex", mline}};
    livekit::SignalResponse response;
    response.mutable_trickle()->set_candidateinit(boost::json::serialize(init));
    // PUBLISHER names the connection from the client's point of view: the one it sends on, which
    // is the receiving one here.
    response.mutable_trickle()->set_target(livekit::PUBLISHER);
    self->loop.post([self, response] { self->send(response); });
  }

  // Builds the chain for a newly received stream: depayload, force the format, decrypt in a probe,
  // parse, decode, count. It runs on a GStreamer thread while the pipeline is already playing.
  static void on_pad(GstElement*, GstPad* pad, gpointer data) {
    auto* self = static_cast<Impl*>(data);
    // Pads on the sending side can be announced too; a source pad is one that delivers received
    // media.
    if (GST_PAD_DIRECTION(pad) != GST_PAD_SRC) return;
    GstElement* depay = gst_element_factory_make("rtph264depay", nullptr);
    GstElement* annex_b = gst_element_factory_make("capsfilter", nullptr);
    // Asks for start-code format with one whole access unit per buffer. A frame is sealed as a
    // unit, so the probe needs all of it in a single buffer to open it.
    GstCaps* caps = gst_caps_from_string("video/x-h264,stream-format=byte-stream,alignment=au");
    g_object_set(annex_b, "caps", caps, nullptr);
    gst_caps_unref(caps);
    GstElement* parse = gst_element_factory_make("h264parse", nullptr);
    GstElement* decode = gst_element_factory_make("avdec_h264", nullptr);
    GstElement* sink = gst_element_factory_make("fakesink", nullptr);
    // fakesink emits handoff only when told to. With sync off, frames are counted as soon as they
    // are decoded instead of being held until their presentation time.
    g_object_set(sink, "signal-handoffs", TRUE, "sync", FALSE, nullptr);
    g_signal_connect(sink, "handoff", G_CALLBACK(&Impl::on_decoded), self);
    gst_bin_add_many(GST_BIN(self->pipeline), depay, annex_b, parse, decode, sink, nullptr);
    {
      std::lock_guard lock(self->mutex);
      self->depay = depay;
    }
    gst_element_link_many(depay, annex_b, parse, decode, sink, nullptr);
    GstPad* depay_src = gst_element_get_static_pad(annex_b, "src");
    // The probe sits ahead of h264parse, so the parser and the decoder see decrypted data. Behind
    // the parser it would be too late, as the parser would have had to read sealed bytes.
    gst_pad_add_probe(depay_src, GST_PAD_PROBE_TYPE_BUFFER, &Impl::on_depayloaded, self, nullptr);
    gst_object_unref(depay_src);
    // Elements added to a running pipeline do not take on its state by themselves. Going from the
    // sink back to the depayloader makes each element ready before the one that feeds it, and the
    // incoming pad is linked last, so the first packet finds a running chain.
    for (GstElement* element : {sink, decode, parse, annex_b, depay}) gst_element_sync_state_with_parent(element);
    GstPad* depay_sink = gst_element_get_static_pad(depay, "sink");
    gst_pad_link(pad, depay_sink);
    gst_object_unref(depay_sink);
  }

  // Swaps a sealed frame for its plain form on the way to the parser. A frame that does not open
  // is counted and dropped, so it is missing from decoded_frames and a test can tell a wrong key
  // from a lack of video.
  static GstPadProbeReturn on_depayloaded(GstPad*, GstPadProbeInfo* info, gpointer data) {
    auto* self = static_cast<Impl*>(data);
    if (!self->cryptor) return GST_PAD_PROBE_OK;
    GstBuffer* buffer = GST_PAD_PROBE_INFO_BUFFER(info);
    GstMapInfo map;
    gst_buffer_map(buffer, &map, GST_MAP_READ);
    auto plain = self->cryptor->open_h264(std::span<const std::uint8_t>(map.data, map.size));
    gst_buffer_unmap(buffer, &map);
    if (!plain) {
      self->note([](Seen& s) { ++s.undecryptable; });
      return GST_PAD_PROBE_DROP;
    }
    GstBuffer* out = gst_buffer_new_memdup(plain->data(), plain->size());
    // Carries over flags and timestamps but not the memory, which would append the sealed bytes to
    // the plain ones. Offset 0 and size -1 stand for the whole buffer.
    gst_buffer_copy_into(out, buffer, static_cast<GstBufferCopyFlags>(GST_BUFFER_COPY_FLAGS | GST_BUFFER_COPY_TIMESTAMPS),
                         0, -1);
    // The probe info owns a reference to the buffer it carries. Replacing the buffer means
    // releasing the old one and leaving the new one in its place for the pad to pass on.
    gst_buffer_unref(buffer);
    GST_PAD_PROBE_INFO_DATA(info) = out;
    return GST_PAD_PROBE_OK;
  }

  // The size comes from the caps in force on the sink's pad, so a change of resolution in
  // mid-stream shows up with the first frame that has it. Without caps the size is recorded as 0
  // by 0.
  static void on_decoded(GstElement*, GstBuffer*, GstPad* pad, gpointer data) {
    auto* self = static_cast<Impl*>(data);
    int width = 0, height = 0;
    if (GstCaps* caps = gst_pad_get_current_caps(pad)) {
      const GstStructure* s = gst_caps_get_structure(caps, 0);
      gst_structure_get_int(s, "width", &width);
      gst_structure_get_int(s, "height", &height);
      gst_caps_unref(caps);
    }
    self->note([&](Seen& s) {
      ++s.decoded_frames;
      s.decoded_width = width;
      s.decoded_height = height;
    });
  }

  static void on_channel(GstElement*, GstWebRTCDataChannel* channel, gpointer data) {
    g_signal_connect(channel, "on-message-data", G_CALLBACK(&Impl::on_data), data);
  }

  static void on_data(GstWebRTCDataChannel*, GBytes* bytes, gpointer data) {
    auto* self = static_cast<Impl*>(data);
    gsize size = 0;
    const void* raw = g_bytes_get_data(bytes, &size);
    livekit::DataPacket packet;
    // Packets that do not parse or that carry something other than user data leave no trace in
    // seen.
    if (!packet.ParseFromArray(raw, static_cast<int>(size)) || !packet.has_user()) return;
    self->note([&](Seen& s) {
      s.data_topics.push_back(packet.user().topic());
      // The topic of a user packet is recorded whatever it is, in order of arrival; the payload is
      // kept for "cursor" alone.
      if (packet.user().topic() == "cursor") s.cursor_messages.push_back(packet.user().payload());
    });
  }

  // Must run on the loop thread. The pipelines go first, because reaching the NULL state ends
  // their streaming threads and with them the callbacks that use this object; the socket and the
  // server follow. Null checks let it run after a partial start, for example when no client ever
  // joined.
  void stop() {
    if (offer_pipeline != nullptr) {
      gst_element_set_state(offer_pipeline, GST_STATE_NULL);
      gst_object_unref(offer_pipeline);
      offer_pipeline = nullptr;
      // The element belonged to the pipeline just released, so its pointer is cleared and not
      // unreferenced.
      offerer = nullptr;
    }
    {
      std::lock_guard lock(mutex);
      // Cleared before the pipeline is freed, so that request_key_frame() cannot pick up a pointer
      // to a destroyed element.
      depay = nullptr;
    }
    if (pipeline != nullptr) {
      gst_element_set_state(pipeline, GST_STATE_NULL);
      gst_object_unref(pipeline);
      pipeline = nullptr;
      webrtc = nullptr;
    }
    if (socket != nullptr) {
      // Our reference may not be the last one to the connection, so the handler bound to this
      // object is removed before letting go.
      g_signal_handlers_disconnect_by_data(socket, this);
      g_clear_object(&socket);
    }
    if (server != nullptr) {
      soup_server_disconnect(server);
      g_clear_object(&server);
    }
  }
};

MediaStandIn::MediaStandIn(StandInScript script) : script_(std::move(script)), impl_(std::make_unique<Impl>(script_)) {
  gst_init(nullptr, nullptr);
  if (script_.e2ee_key) impl_->cryptor = std::move(*FrameCryptor::from_shared_key(*script_.e2ee_key));
  // The server is created on the loop thread because libsoup ties it to the main context of the
  // thread that sets it up. Port 0 lets the system choose, and the real port is read back from the
  // server's URIs. If listening fails, the url stays empty.
  url_ = impl_->loop.call([this] {
    Impl& impl = *impl_;
    impl.server = soup_server_new(nullptr, nullptr);
    soup_server_add_early_handler(impl.server, "/rtc", &Impl::early, &impl, nullptr);
    soup_server_add_websocket_handler(impl.server, "/rtc", nullptr, nullptr, &Impl::connected, &impl, nullptr);
    GError* error = nullptr;
    if (!soup_server_listen_local(impl.server, 0, SOUP_SERVER_LISTEN_IPV4_ONLY, &error)) {
      g_error_free(error);
      return std::string();
    }
    GSList* uris = soup_server_get_uris(impl.server);
    const int port = g_uri_get_port(static_cast<GUri*>(uris->data));
    g_slist_free_full(uris, reinterpret_cast<GDestroyNotify>(g_uri_unref));
    return "ws://127.0.0.1:" + std::to_string(port);
  });
}

MediaStandIn::~MediaStandIn() {
  // Waits for the teardown on the loop thread, so the pipelines and the server are gone before
  // impl_ is destroyed.
  impl_->loop.call([this] { impl_->stop(); });
}

MediaStandIn::Seen MediaStandIn::seen() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->seen;
}

// The condition is checked before the first sleep, so something that has already happened counts
// at once. It is called with the mutex held and must use the Seen it is given; calling seen() from
// it would deadlock. The result is false when the time runs out first.
bool MediaStandIn::wait(const std::function<bool(const Seen&)>& ready, std::chrono::milliseconds timeout) {
  std::unique_lock lock(impl_->mutex);
  return impl_->changed.wait_for(lock, timeout, [&] { return ready(impl_->seen); });
}

// Sends the message and leaves the socket open, so closing is up to the client. drop_socket()
// gives the opposite case, a connection that ends without a leave message.
void MediaStandIn::send_leave(livekit::DisconnectReason reason) {
  impl_->loop.call([&] {
    livekit::SignalResponse response;
    response.mutable_leave()->set_reason(reason);
    response.mutable_leave()->set_action(livekit::LeaveRequest::DISCONNECT);
    impl_->send(response);
  });
}

void MediaStandIn::request_key_frame() {
  impl_->loop.call([&] {
    GstElement* depay = nullptr;
    {
      std::lock_guard lock(impl_->mutex);
      // Takes a reference under the lock, so the element stays valid while it is used after the
      // lock is released. Until video has arrived there is no depayloader, and the request does
      // nothing.
      if (impl_->depay != nullptr) depay = GST_ELEMENT(gst_object_ref(impl_->depay));
    }
    if (depay == nullptr) return;
    GstPad* pad = gst_element_get_static_pad(depay, "sink");
    // Pushed from a sink pad, the event travels upstream into webrtcbin, which turns it into the
    // RTCP request. No running time is given, so the key frame is wanted as soon as possible, and
    // TRUE asks for all headers with it.
    gst_pad_push_event(pad, gst_video_event_new_upstream_force_key_unit(GST_CLOCK_TIME_NONE, TRUE, 0));
    gst_object_unref(pad);
    gst_object_unref(depay);
  });
}

// Closes the WebSocket but leaves the media pipelines running, so a client can come back with a
// resume and find its connections still in place.
void MediaStandIn::drop_socket() {
  impl_->loop.call([&] {
    if (impl_->socket == nullptr) return;
    soup_websocket_connection_close(impl_->socket, SOUP_WEBSOCKET_CLOSE_GOING_AWAY, nullptr);
  });
}

}  // namespace tovik_app
