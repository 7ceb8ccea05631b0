#pragma once

// The pass over a finished document that the writer cannot be told to make itself.

#include "base/result.hpp"
#include "glyph_forms.hpp"

#include <string>

namespace renderer_pdf {

/// Rewrites the writer's finished file `pdf` in place: it declares PDF 1.7; each resource is named once
/// per dictionary; every placeholder picture of a text drawing becomes the form of that drawing, and the
/// glyph forms and their shared resources are added; the document information (producer, creation date)
/// is dropped, so the same pages give the same bytes; the cross-reference table is written anew. Fails
/// with "PDF serialization error: {}" when the file does not have the writer's plain form (one table,
/// no object streams).
[[nodiscard]] base::Status finish_document(std::string& pdf, const GlyphForms& forms);

}  // namespace renderer_pdf
