// Pairing: asking an address for its library's card, confirming its check code, the pairing
// request, forgetting the paired library and renaming this recorder.

#include <exception>
#include <memory>
#include <optional>
#include <string>

#include <curl/curl.h>

#include "QuillmereRecorder/PairingCandidate.hpp"
#include "QuillmereRecorder/RecorderModel.hpp"
#include "QuillmereTransfer/Box/BoxClient.hpp"
#include "QuillmereTransfer/Crypto/Identity.hpp"
#include "QuillmereUI/Browser/ConversationService.hpp"

namespace quillmere {

namespace {

/// Seconds a library may take to answer hello.
constexpr double helloTimeout = 10;

struct URLFree {
    void operator()(CURLU* url) const noexcept { curl_url_cleanup(url); }
};

/// The host of an address for the user ("[::1]" keeps its brackets); the whole address when it
/// has none.
std::string hostOrAddress(const std::string& address) {
    std::unique_ptr<CURLU, URLFree> url(curl_url());
    char* host = nullptr;
    if (url &&
        curl_url_set(url.get(), CURLUPART_URL, address.c_str(), CURLU_NON_SUPPORT_SCHEME) ==
            CURLUE_OK &&
        curl_url_get(url.get(), CURLUPART_HOST, &host, 0) == CURLUE_OK && host) {
        std::string text(host);
        curl_free(host);
        if (!text.empty())
            return text;
    }
    return address;
}

}  // namespace

void RecorderModel::connect(const std::string& url) {
    setCandidate(std::nullopt);
    const std::weak_ptr<RecorderModel> weak = weak_from_this();
    const std::shared_ptr<MainExecutor> main = environment_.main;
    const auto hello = environment_.hello;
    // Hello goes beside the send cycles: a cycle waiting for a silent route must not hold up
    // the page.
    environment_.background([weak, main, hello, url] {
        std::optional<Card> card;
        std::string error;
        try {
            card = hello(url, helloTimeout);
            if (const auto problem = PairingCandidate::problem(*card)) {
                card.reset();
                error = *problem;
            }
        } catch (const std::exception& e) {
            error = errorDescription(e);
        }
        main->post([weak, url, card, error] {
            const auto self = weak.lock();
            if (!self)
                return;
            if (!card) {
                self->setNotice("つながりません（" + hostOrAddress(url) + "）: " + error);
                return;
            }
            Candidate candidate{*card, url, {}, false, false};
            if (self->sender_)
                candidate.checkCode = Card::checkCode(*card, self->sender_->identity().card());
            self->setCandidate(std::move(candidate));
        });
    });
}

bool RecorderModel::confirmCandidate(const std::string& shownCheckCode) {
    if (!candidate_ || candidate_->checkCode.empty() || candidate_->checkCode != shownCheckCode)
        return false;
    Candidate confirmed = *candidate_;
    confirmed.confirmed = true;
    setCandidate(std::move(confirmed));
    return true;
}

void RecorderModel::offerCandidate() {
    if (!sender_ || !candidate_)
        return;
    const Candidate offered = *candidate_;
    const Identity me = sender_->identity();
    const std::weak_ptr<RecorderModel> weak = weak_from_this();
    const std::shared_ptr<MainExecutor> main = environment_.main;
    // Only the card goes out: the library stays untrusted until the user confirms its code.
    environment_.background([weak, main, offered, me] {
        std::optional<std::string> error;
        try {
            BoxClient(offered.url, me, offered.card, Sender::pairingTimeout).request();
        } catch (const std::exception& e) {
            error = errorDescription(e);
        }
        main->post([weak, offered, error] {
            const auto self = weak.lock();
            if (!self)
                return;
            if (error) {
                self->setNotice("申し込めませんでした: " + *error);
                return;
            }
            // A candidate replaced meanwhile was not offered.
            if (!self->candidate_ || self->candidate_->card != offered.card ||
                self->candidate_->url != offered.url)
                return;
            Candidate candidate = *self->candidate_;
            candidate.offered = true;
            self->setCandidate(std::move(candidate));
        });
    });
}

void RecorderModel::request(const Card& card, const std::string& url) {
    if (!sender_)
        return;
    // Only the library whose check code the user confirmed becomes the target: a route that
    // answered with another card could otherwise receive every recording once it says approved.
    if (!candidate_ || !candidate_->confirmed || candidate_->card != card ||
        candidate_->url != url) {
        setNotice("申し込む前に、両方の画面の確認コードが同じか確かめてください");
        return;
    }
    onSender<std::optional<std::string>>(
        [card, url](Sender& sender) -> std::optional<std::string> {
            try {
                sender.request(card, url);
                return std::nullopt;
            } catch (const std::exception& e) {
                return errorDescription(e);
            }
        },
        [](RecorderModel& self, std::optional<std::string> error) {
            if (error)
                self.setNotice("申し込めませんでした: " + *error);
            else
                self.setCandidate(std::nullopt);
            self.tick();
        });
}

void RecorderModel::forgetTarget() {
    if (!sender_)
        return;
    onSender<bool>(
        [](Sender& sender) {
            try {
                sender.setTarget(std::nullopt);
                return true;
            } catch (const std::exception&) {
                return false;  // nothing to tell: the next cycle shows what is still saved
            }
        },
        [](RecorderModel& self, bool) { self.tick(); });
}

void RecorderModel::rename(const std::string& name) {
    if (!sender_)
        return;
    onSender<std::optional<std::string>>(
        [name](Sender& sender) -> std::optional<std::string> {
            try {
                sender.rename(name);
                return std::nullopt;
            } catch (const std::exception& e) {
                return errorDescription(e);
            }
        },
        [](RecorderModel& self, std::optional<std::string> error) {
            if (error)
                self.setNotice("名前を変えられません: " + *error);
            self.refresh();
        });
}

}  // namespace quillmere
