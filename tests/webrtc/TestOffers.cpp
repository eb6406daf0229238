#include "TestOffers.h"

namespace ov::test {

std::string browserOffer(const std::string& payloadTypes, const std::string& codecLines) {
    return "v=0\r\n"
           "o=- 4611731400430051336 2 IN IP4 127.0.0.1\r\n"
           "s=-\r\n"
           "t=0 0\r\n"
           "a=group:BUNDLE 0 1\r\n"
           "a=extmap-allow-mixed\r\n"
           "a=msid-semantic: WMS\r\n"
           "m=video 9 UDP/TLS/RTP/SAVPF " +
           payloadTypes +
           "\r\n"
           "c=IN IP4 0.0.0.0\r\n"
           "a=rtcp:9 IN IP4 0.0.0.0\r\n"
           "a=ice-ufrag:Xq3v\r\n"
           "a=ice-pwd:Ffx8oOGdPkAvbbRnn8ndwmw2\r\n"
           "a=ice-options:trickle\r\n"
           "a=fingerprint:sha-256 "
           "6B:8B:5D:EA:59:04:20:23:29:C8:87:1C:CC:87:32:BE:DD:8C:66:A5:8E:50:55:EA:8C:D3:B6:5C:09:"
           "5E:D6:BC\r\n"
           "a=setup:actpass\r\n"
           "a=mid:0\r\n"
           "a=recvonly\r\n"
           "a=rtcp-mux\r\n"
           "a=rtcp-rsize\r\n" +
           codecLines +
           "m=application 9 UDP/DTLS/SCTP webrtc-datachannel\r\n"
           "c=IN IP4 0.0.0.0\r\n"
           "a=ice-ufrag:Xq3v\r\n"
           "a=ice-pwd:Ffx8oOGdPkAvbbRnn8ndwmw2\r\n"
           "a=ice-options:trickle\r\n"
           "a=fingerprint:sha-256 "
           "6B:8B:5D:EA:59:04:20:23:29:C8:87:1C:CC:87:32:BE:DD:8C:66:A5:8E:50:55:EA:8C:D3:B6:5C:09:"
           "5E:D6:BC\r\n"
           "a=setup:actpass\r\n"
           "a=mid:1\r\n"
           "a=sctp-port:5000\r\n"
           "a=max-message-size:262144\r\n";
}

std::string offerWithH264AndVp8() {
    return browserOffer("96 102 103 104",
                        "a=rtpmap:96 VP8/90000\r\n"
                        "a=rtcp-fb:96 nack\r\n"
                        "a=rtcp-fb:96 nack pli\r\n"
                        "a=rtpmap:102 H264/90000\r\n"
                        "a=rtcp-fb:102 nack\r\n"
                        "a=rtcp-fb:102 nack pli\r\n"
                        "a=fmtp:102 level-asymmetry-allowed=1;packetization-mode=1;"
                        "profile-level-id=42e01f\r\n"
                        "a=rtpmap:103 rtx/90000\r\n"
                        "a=fmtp:103 apt=102\r\n"
                        "a=rtpmap:104 H264/90000\r\n"
                        "a=fmtp:104 level-asymmetry-allowed=1;packetization-mode=1;"
                        "profile-level-id=640032\r\n");
}

std::string offerWithVp8Only() {
    return browserOffer("96",
                        "a=rtpmap:96 VP8/90000\r\n"
                        "a=rtcp-fb:96 nack\r\n"
                        "a=rtcp-fb:96 nack pli\r\n");
}

std::string offerWithBaselineH264AndVp8() {
    return browserOffer("100 98",
                        "a=rtpmap:100 H264/90000\r\n"
                        "a=fmtp:100 level-asymmetry-allowed=1;packetization-mode=1;"
                        "profile-level-id=42001f\r\n"
                        "a=rtpmap:98 VP8/90000\r\n");
}

}  // namespace ov::test
