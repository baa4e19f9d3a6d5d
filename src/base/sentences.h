// The sentences that more than one subsystem says, each written here once. A subsystem's table
// names those it uses with a using-declaration, so its code reads them from its own table.
#pragma once

namespace kilu::sentences {

// A web address that is too long, holds a control character or does not parse.
inline constexpr char kAddressInvalid[] = "Endereço inválido";
// The program's data folder (or the webview's, inside it) cannot be determined.
inline constexpr char kFolderUnavailable[] = "Pasta indisponível";

}  // namespace kilu::sentences
