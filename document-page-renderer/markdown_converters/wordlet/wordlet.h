// The DOCX package reader and WordprocessingML object model in one include.
#pragma once

#include "document-page-renderer/markdown_converters/wordlet/document.h"
#include "document-page-renderer/markdown_converters/wordlet/errors.h"
#include "document-page-renderer/markdown_converters/wordlet/notes.h"
#include "document-page-renderer/markdown_converters/wordlet/numbering.h"
#include "document-page-renderer/markdown_converters/wordlet/opc.h"
#include "document-page-renderer/markdown_converters/wordlet/package_info.h"
#include "document-page-renderer/markdown_converters/wordlet/styles.h"
