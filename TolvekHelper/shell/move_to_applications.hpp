#pragma once
// The offer to move the agent into an applications folder. On Linux the agent
// is installed by the system's package manager into a fixed place, so there is
// nothing to move and the offer is never made; the texts stay here for the
// day a self-contained bundle ships. The path rules are
// `LaunchPolicy::needsMove` and `LaunchPolicy::dmgVolume`.

#include <string_view>

#include "TolvekHelper/shell/services.hpp"

namespace tolvek {

namespace AppMoverTexts {
inline constexpr std::string_view appName = "Tolvekara.app";
inline constexpr std::string_view askTitle = "¿Mover Tolvekara a Aplicaciones?";
inline constexpr std::string_view askText =
    "Así la encuentras en Launchpad y se abre sola cuando enciendes tu Mac. Tus datos no se tocan.";
inline constexpr std::string_view moveButton = "Mover a Aplicaciones";
inline constexpr std::string_view laterButton = "Ahora no";
inline constexpr std::string_view failTitle = "No pudimos moverla";
inline constexpr std::string_view failText = "Arrastra Tolvekara a la carpeta Aplicaciones y ábrela desde ahí.";
}  // namespace AppMoverTexts

class PackagedAppMover final : public AppMover {
public:
    // The package manager owns the program's place: never offers, never moves.
    void offerIfNeeded() override {}
};

}  // namespace tolvek
