// Which files to download for a model-hub repository chosen during onboarding: the GGUF model
// file that fits a memory budget and the repository's vision projector, with their download
// addresses and local names, and whether the catalogue claims vision for the repository.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "common/codec.h"

namespace qel::commands::resolve_sizora_download_url {

// One file to download: its address on the hub and the relative path it is stored under.
struct OnboardingModelAsset {
  std::string download_url;
  std::string output_file;
  bool operator==(const OnboardingModelAsset&) const = default;
};

struct OnboardingModelAssetBundle {
  OnboardingModelAsset model;
  std::optional<OnboardingModelAsset> mmproj;
  bool supports_vision = false;                    // a projector was found
  bool claims_vision_support = false;              // the catalogue claims vision for the repository
  bool missing_mmproj_for_claimed_vision = false;  // claimed, and no projector found
  bool operator==(const OnboardingModelAssetBundle&) const = default;
};

constexpr auto qel_record(codec::tag<OnboardingModelAsset>) {
  using namespace codec;
  return record<OnboardingModelAsset>("OnboardingModelAsset",
                                      required("downloadUrl", &OnboardingModelAsset::download_url),
                                      required("outputFile", &OnboardingModelAsset::output_file));
}

constexpr auto qel_record(codec::tag<OnboardingModelAssetBundle>) {
  using namespace codec;
  using R = OnboardingModelAssetBundle;
  return record<R>("OnboardingModelAssetBundle", required("model", &R::model), optional("mmproj", &R::mmproj),
                   required("supportsVision", &R::supports_vision),
                   required("claimsVisionSupport", &R::claims_vision_support),
                   required("missingMmprojForClaimedVision", &R::missing_mmproj_for_claimed_vision));
}

// A vision projector file: "mmproj" anywhere in the path, ASCII letters compared without case.
bool is_mmproj_file(std::string_view path);

// <hub>/<repo>/resolve/main/<path with every byte but A-Z a-z 0-9 - . _ ~ percent-encoded>.
std::string download_url_for(std::string_view repo, std::string_view path);
// <repo with "/" replaced by "--">/<path>.
std::string output_file_for(std::string_view repo, std::string_view path);

// Lists the repository on the hub, reads the catalogue for its vision claim and picks the files.
// None when the repository text is not a plain owner/name (see sizora::providers::is_valid_repo_id),
// when the listing fails, or when it offers no single-file model (a model split into parts cannot
// be delivered as one file). Blocking; never fails otherwise.
std::optional<OnboardingModelAssetBundle> resolve_asset_bundle(std::string_view repo, double budget_gb);

// The command's reply text: the bundle's JSON object, or null.
std::string reply_text(const std::optional<OnboardingModelAssetBundle>& bundle);

}  // namespace qel::commands::resolve_sizora_download_url
