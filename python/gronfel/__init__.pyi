from ._errors import ChannelsWarning as ChannelsWarning
from ._errors import Error as Error
from ._errors import FileNotFound as FileNotFound
from ._errors import IncompleteWarning as IncompleteWarning
from ._errors import IsADirectory as IsADirectory
from ._errors import NotADirectory as NotADirectory
from ._errors import OutOfMemory as OutOfMemory
from ._errors import PermissionDenied as PermissionDenied
from ._errors import SystemFailure as SystemFailure
from ._gronfel import Recording as Recording
from ._gronfel import __version__ as __version__
from ._gronfel import convert as convert
from ._gronfel import read as read

__all__ = ["ChannelsWarning", "Error", "FileNotFound", "IncompleteWarning", "IsADirectory",
           "NotADirectory", "OutOfMemory", "PermissionDenied", "Recording", "SystemFailure",
           "__version__", "convert", "read"]
